// Exported objects as peers see them: method tables with signature checks, our
// own Properties and Introspectable answers, handler threads, nested calls.
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "bus/workers.h"
#include "common.h"

namespace zel::testing {
namespace {

using bus::MethodCall;
using bus::MethodError;
using bus::MethodResult;
using bus::Variant;

// Object path shared by every export and every call in these tests.
constexpr const char* kPath = "/org/zel/Test";
constexpr const char* kIface = "org.zel.Test";

// A test object with a method for every way a handler can end.
struct TestObject {
  // A reference to the connection, not ownership. In the fixture, server is declared before obj,
  // so obj is destroyed first and never outlives it.
  bus::Connection& conn;
  // Held in a shared_ptr so the same set can be passed to exportProperties a second time, to check
  // that a duplicate is refused.
  std::shared_ptr<bus::PropertySet> props;
  // Counts Touch calls. It is atomic because handlers run on threads other than the test thread.
  std::atomic<int> touched{0};
  // Counts entries into Gate before they block, so a test can tell that a call has been
  // dispatched.
  std::atomic<int> gated{0};
  // Set by the test thread, taken by handler threads; shared, so that a handler
  // still leaving it after the test's last arrival finds it alive.
  std::shared_ptr<std::latch> openGate(std::ptrdiff_t n) {
    // Guards the swap against Gate handlers that copy the pointer under the same mutex.
    std::lock_guard lock(gateMu);
    gate = std::make_shared<std::latch>(n);
    return gate;
  }
  std::mutex gateMu;
  std::shared_ptr<std::latch> gate;
  std::mutex recordMu;
  // Record handlers append here under recordMu, in the order they run.
  std::vector<std::string> recorded;

  explicit TestObject(bus::Connection& c) : conn(c) {
    // Four properties cover the access and change-signal variants. Name also has a validator, and
    // Secret is write-only.
    props = std::make_shared<bus::PropertySet>(
        kIface,
        std::vector<bus::Property>{
            {"Name", "s", bus::string("init"), bus::Access::ReadWrite, bus::EmitsChanged::True,
             [](const Variant& v) -> std::optional<MethodError> {
               // Returning a MethodError refuses the change, and the stored value is kept.
               if (bus::asString(v) == "bad") return MethodError::failed("name refused");
               return std::nullopt;
             }},
            {"Count", "u", Variant::take(g_variant_new_uint32(7)), bus::Access::Read},
            {"Mode", "(uu)", Variant::take(g_variant_new("(uu)", 0, 0)), bus::Access::ReadWrite,
             bus::EmitsChanged::Invalidates},
            {"Secret", "s", bus::string("hidden"), bus::Access::Write, bus::EmitsChanged::False},
        });
    // Each entry gives a member name, its input signature, its output signature and a handler.
    bus::Interface iface{
        kIface,
        {
            {"Echo", "s", "s", [](const MethodCall& c) -> MethodResult { return c.args; }},
            {"Add", "ii", "i",
             [](const MethodCall& c) -> MethodResult {
               // The dereferences rely on the dispatcher's signature check, which rejects anything
               // but (ii) before the handler runs. For example, (-5, 12) gives 7.
               auto a = *bus::asInt(bus::child(c.args, 0)), b = *bus::asInt(bus::child(c.args, 1));
               return Variant::take(g_variant_new("(i)", static_cast<gint32>(a + b)));
             }},
            {"Fail", "", "", [](const MethodCall&) -> MethodResult { return std::unexpected(MethodError::failed("it failed")); }},
            {"Throw", "", "", [](const MethodCall&) -> MethodResult { throw std::runtime_error("thrown"); }},
            {"BadReply", "", "s", [](const MethodCall&) -> MethodResult { return Variant::take(g_variant_new("(u)", 1u)); }},
            {"Touch", "", "", [this](const MethodCall&) -> MethodResult { ++touched; return Variant(); }},
            {"Sender", "", "s", [](const MethodCall& c) -> MethodResult { return bus::tuple({bus::string(c.sender)}); }},
            {"Nested", "u", "u",
             [this](const MethodCall& c) -> MethodResult {
               // Recursion through the bus: 12 calls 11 and so on down to 0, which answers 0. Each
               // level adds 1 on the way back, so the result is 12.
               auto n = static_cast<guint32>(*bus::asInt(bus::child(c.args, 0)));
               if (n == 0) return Variant::take(g_variant_new("(u)", 0u));
               // A call from a handler thread to an object of this same connection.
               auto r = conn.call(conn.uniqueName(), kPath, kIface, "Nested",
                                  Variant::take(g_variant_new("(u)", n - 1)), "(u)");
               // An inner call failure becomes a Failed error carrying that failure's text.
               if (!r) return std::unexpected(MethodError::failed(r.error().text()));
               return Variant::take(g_variant_new("(u)", static_cast<guint32>(*bus::asInt(bus::child(*r, 0)) + 1)));
             }},
            {"Gate", "", "",
             [this](const MethodCall&) -> MethodResult {
               ++gated;
               std::shared_ptr<std::latch> g;
               {
                 std::lock_guard lock(gateMu);
                 // Copies the pointer under the lock and waits outside it. The copy keeps the
                 // latch alive even if openGate replaces it meanwhile.
                 g = gate;
               }
               // Blocks until as many parties arrive as openGate was given.
               g->arrive_and_wait();
               return Variant();
             }},
            {"Record", "s", "",
             [this](const MethodCall& c) -> MethodResult {
               // Uneven handler times would let later calls overtake earlier ones.
               auto text = bus::asString(bus::child(c.args, 0)).value_or("?");
               // Sleeps for texts whose last character code is a multiple of 3: '0' is 48, '3' is
               // 51, '6' is 54 and '9' is 57. So "a0" and "a3" are slow while "a1" is not.
               if (text.back() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
               std::lock_guard lock(recordMu);
               recorded.push_back(text);
               return Variant();
             }},
        },
        {{"Changed", {{"what", "s"}}}},
    };
    // A failed export throws, so the fixture fails at construction instead of running tests
    // against a half-exported object.
    auto ok = conn.exportInterface(kPath, std::move(iface));
    if (!ok) throw std::runtime_error(ok.error());
    if (auto p = conn.exportProperties(kPath, props); !p) throw std::runtime_error(p.error());
    std::vector<const bus::Interface*> none;
    if (auto i = conn.exportIntrospection(kPath, xml()); !i) throw std::runtime_error(i.error());
  }
  // The non-ASCII character checks that Introspect returns the document's bytes unchanged.
  static std::string xml() { return "<node name=\"/org/zel/Test\">ours, byte for byte: é</node>"; }
};

// Members initialise in declaration order: server connects, obj exports on it, client is a
// separate raw connection, and dest is the server's unique name.
class Exported : public ::testing::Test {
 protected:
  std::unique_ptr<bus::Connection> server = openConn();
  TestObject obj{*server};
  RawClient client{testBus().address()};
  std::string dest = server->uniqueName();

  RawReply call(const std::string& iface, const std::string& member, GVariant* args = nullptr,
                const std::string& path = kPath) {
    return client.call(dest, path, iface, member, args);
  }
};

TEST_F(Exported, MethodTableAnswers) {
  struct Case {
    const char* what;
    std::string iface, member;
    GVariant* args;
    // An error name, or "" when the call should succeed.
    std::string wantError;  // "" = success
    std::string wantBody;   // printed reply, or the error text when it matters
  } cases[] = {
      {"echo", kIface, "Echo", g_variant_new("(s)", "héllo wörld"), "", "('héllo wörld',)"},
      {"empty interface finds the member", "", "Echo", g_variant_new("(s)", "x"), "", "('x',)"},
      {"two arguments", kIface, "Add", g_variant_new("(ii)", -5, 12), "", "(7,)"},
      {"wrong type", kIface, "Echo", g_variant_new("(u)", 1u), bus::errors::InvalidArgs,
       "Type of message, '(u)', does not match expected type '(s)'"},
      {"too few", kIface, "Echo", nullptr, bus::errors::InvalidArgs, ""},
      {"too many", kIface, "Echo", g_variant_new("(ss)", "a", "b"), bus::errors::InvalidArgs, ""},
      {"args where none are declared", kIface, "Touch", g_variant_new("(s)", "a"), bus::errors::InvalidArgs, ""},
      {"unknown member", kIface, "Nope", nullptr, bus::errors::UnknownMethod, ""},
      {"unknown member, no interface", "", "Nope", nullptr, bus::errors::UnknownMethod, ""},
      {"unknown interface", "org.zel.Other", "Echo", g_variant_new("(s)", "x"), bus::errors::UnknownInterface, ""},
      {"handler error", kIface, "Fail", nullptr, bus::errors::Failed, "it failed"},
      {"handler throws", kIface, "Throw", nullptr, bus::errors::Failed, "thrown"},
      {"reply of the wrong shape", kIface, "BadReply", nullptr, bus::errors::Failed, ""},
      {"sender is the caller", kIface, "Sender", nullptr, "", "('" + client.name() + "',)"},
      {"Peer is GDBus's own", "org.freedesktop.DBus.Peer", "Ping", nullptr, "", ""},
  };
  for (auto& c : cases) {
    auto r = call(c.iface, c.member, c.args);
    EXPECT_EQ(r.error, c.wantError) << c.what << ": " << r.errorText;
    // An empty wantBody skips the body check, so only the error name is compared.
    if (c.wantBody.empty()) continue;
    if (c.wantError.empty()) {
      EXPECT_EQ(r.body.print(), c.wantBody) << c.what;
    } else {
      EXPECT_EQ(r.errorText, c.wantBody) << c.what;
    }
  }
}

TEST_F(Exported, PropertiesAnswers) {
  const char* P = "org.freedesktop.DBus.Properties";
  struct Case {
    const char* what;
    std::string member;
    GVariant* args;
    std::string wantError;
    std::string wantBody;
  } cases[] = {
      {"get", "Get", g_variant_new("(ss)", kIface, "Name"), "", "(<'init'>,)"},
      {"get all leaves write-only out", "GetAll", g_variant_new("(s)", kIface), "",
       "({'Name': <'init'>, 'Count': <uint32 7>, 'Mode': <(uint32 0, uint32 0)>},)"},
      {"get of another interface", "Get", g_variant_new("(ss)", "org.zel.Other", "Name"),
       bus::errors::PropInterfaceNotFound, ""},
      {"get all of another interface", "GetAll", g_variant_new("(s)", "org.zel.Other"),
       bus::errors::PropInterfaceNotFound, ""},
      {"get of an unknown property", "Get", g_variant_new("(ss)", kIface, "Foo"), bus::errors::PropNotFound, ""},
      {"set of another interface", "Set", g_variant_new("(ssv)", "org.zel.Other", "Name", g_variant_new_string("x")),
       bus::errors::PropInterfaceNotFound, ""},
      {"set of an unknown property", "Set", g_variant_new("(ssv)", kIface, "Foo", g_variant_new_string("x")),
       bus::errors::PropNotFound, ""},
      {"set of a read-only property", "Set", g_variant_new("(ssv)", kIface, "Count", g_variant_new_uint32(1)),
       bus::errors::PropReadOnly, ""},
      {"set with the wrong signature", "Set", g_variant_new("(ssv)", kIface, "Name", g_variant_new_uint32(1)),
       bus::errors::PropInvalidArg, ""},
      {"get with the wrong signature", "Get", g_variant_new("(s)", kIface), bus::errors::InvalidArgs, ""},
      {"unknown Properties member", "Frob", nullptr, bus::errors::UnknownMethod, ""},
  };
  for (auto& c : cases) {
    auto r = call(P, c.member, c.args);
    EXPECT_EQ(r.error, c.wantError) << c.what << ": " << r.errorText;
    if (c.wantError.empty()) {
      EXPECT_EQ(r.body.print(), c.wantBody) << c.what;
    }
    // The Properties errors carry no message at all.
    if (c.wantError.rfind("org.freedesktop.DBus.Properties.Error.", 0) == 0) {
      EXPECT_FALSE(r.errorHasBody) << c.what;
    }
  }
  // A refused change keeps the old value and answers the change action's error.
  auto refused = call(P, "Set", g_variant_new("(ssv)", kIface, "Name", g_variant_new_string("bad")));
  EXPECT_EQ(refused.error, bus::errors::Failed);
  EXPECT_EQ(refused.errorText, "name refused");
  // The refused "bad" left the value at "init".
  EXPECT_EQ(call(P, "Get", g_variant_new("(ss)", kIface, "Name")).body.print(), "(<'init'>,)");
}

TEST_F(Exported, SetStoresAndAnnouncesTheChange) {
  const char* P = "org.freedesktop.DBus.Properties";
  // The match is added before the Set so that the PropertiesChanged signal it triggers is
  // received.
  client.addMatch("type='signal',interface='org.freedesktop.DBus.Properties'");
  ASSERT_TRUE(call(P, "Set", g_variant_new("(ssv)", kIface, "Name", g_variant_new_string("new"))).ok());
  EXPECT_EQ(call(P, "Get", g_variant_new("(ss)", kIface, "Name")).body.print(), "(<'new'>,)");
  RawSignal s;
  ASSERT_TRUE(client.waitSignal(s, "PropertiesChanged"));
  EXPECT_EQ(s.sender, dest);
  EXPECT_EQ(s.path, kPath);
  // Name is EmitsChanged::True, so its new value appears in the changed dict.
  EXPECT_EQ(s.body.print(), "('org.zel.Test', {'Name': <'new'>}, [])");

  ASSERT_TRUE(call(P, "Set", g_variant_new("(ssv)", kIface, "Mode", g_variant_new("(uu)", 1, 2))).ok());
  ASSERT_TRUE(client.waitSignal(s, "PropertiesChanged"));
  // Mode is EmitsChanged::Invalidates, so only its name appears, in the invalidated list.
  EXPECT_EQ(s.body.print(), "('org.zel.Test', {}, ['Mode'])");

  ASSERT_TRUE(call(P, "Set", g_variant_new("(ssv)", kIface, "Secret", g_variant_new_string("s"))).ok());
  // Secret is EmitsChanged::False; this round trip gives any signal the time to arrive before the
  // count is checked.
  EXPECT_TRUE(call(kIface, "Touch").ok());  // a round trip, so a stray signal would have arrived
  EXPECT_EQ(client.pending("PropertiesChanged"), 0u);
}

TEST_F(Exported, IntrospectIsOurDocumentByteForByte) {
  auto r = call("org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(r.ok()) << r.errorText;
  EXPECT_EQ(*bus::asString(bus::child(r.body, 0)), TestObject::xml());
  // An empty interface name is also routed to our Introspect answer.
  auto noIface = call("", "Introspect");
  EXPECT_EQ(*bus::asString(bus::child(noIface.body, 0)), TestObject::xml());
  EXPECT_EQ(call("org.freedesktop.DBus.Introspectable", "Introspect", g_variant_new("(s)", "x")).error,
            bus::errors::InvalidArgs);
}

TEST_F(Exported, PathsWeDoNotExportPassThroughToGDBus) {
  auto r = call(kIface, "Echo", g_variant_new("(s)", "x"), "/org/zel/Elsewhere");
  EXPECT_EQ(r.error, bus::errors::UnknownMethod);  // GDBus's own answer
  // Withdrawing every interface makes the path one we do not serve.
  EXPECT_TRUE(server->unexport(kPath, kIface));
  // The second unexport finds nothing left to remove and reports false.
  EXPECT_FALSE(server->unexport(kPath, kIface));
  // With only the method table gone, the path is still ours, so the answer names the unknown
  // interface.
  EXPECT_EQ(call(kIface, "Echo", g_variant_new("(s)", "x")).error, bus::errors::UnknownInterface);
  EXPECT_TRUE(server->unexport(kPath, "org.freedesktop.DBus.Properties"));
  EXPECT_TRUE(server->unexport(kPath, "org.freedesktop.DBus.Introspectable"));
  // Once all three interfaces are gone, the call falls through to GDBus, which answers
  // UnknownMethod.
  EXPECT_EQ(call(kIface, "Echo", g_variant_new("(s)", "x")).error, bus::errors::UnknownMethod);
}

TEST_F(Exported, ExportRefusesBadOrDuplicateEntries) {
  // kIface is already exported at kPath, so this is refused as a duplicate.
  EXPECT_FALSE(server->exportInterface(kPath, bus::Interface{kIface, {}}));
  EXPECT_FALSE(server->exportInterface("not/a/path", bus::Interface{"org.zel.X", {}}));
  EXPECT_FALSE(server->exportInterface("/ok", bus::Interface{"bad", {}}));
  // Properties as a table of its own only where no PropertySet serves it; the
  // other standard interfaces are always the connection's.
  EXPECT_FALSE(server->exportInterface(kPath, bus::Interface{"org.freedesktop.DBus.Properties", {}}));
  EXPECT_FALSE(server->exportInterface("/ok", bus::Interface{"org.freedesktop.DBus.Introspectable", {}}));
  EXPECT_FALSE(server->exportInterface("/ok", bus::Interface{"org.freedesktop.DBus.Peer", {}}));
  // obj already exported this set at kPath.
  EXPECT_FALSE(server->exportProperties(kPath, obj.props));
  EXPECT_FALSE(server->exportIntrospection(kPath, "<node/>"));
  // A lone 0xff byte is not valid UTF-8, so the document is refused.
  EXPECT_FALSE(server->exportIntrospection("/ok", "\xff"));
}

TEST_F(Exported, CommandLineToolsAreServed) {
  const std::string addr = testBus().address();
  auto g = runTool({"gdbus", "call", "--address", addr, "--dest", dest, "--object-path", kPath, "--method",
                    "org.zel.Test.Add", "40", "2"});
  EXPECT_TRUE(g.ok) << g.out;
  EXPECT_EQ(g.out, "(42,)\n");
  auto bad = runTool({"gdbus", "call", "--address", addr, "--dest", dest, "--object-path", kPath, "--method",
                      "org.zel.Test.Nope"});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.out.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << bad.out;

  auto s = runTool({"dbus-send", "--bus=" + addr, "--print-reply", "--dest=" + dest, kPath,
                    "org.zel.Test.Echo", "string:a & b"});
  EXPECT_TRUE(s.ok) << s.out;
  EXPECT_NE(s.out.find("string \"a & b\""), std::string::npos) << s.out;

  // Without --print-reply dbus-send asks for no reply; the handler still runs.
  auto quiet = runTool({"dbus-send", "--bus=" + addr, "--type=method_call", "--dest=" + dest, kPath, "org.zel.Test.Touch"});
  EXPECT_TRUE(quiet.ok) << quiet.out;
  // A round trip after the no-reply Touch. Touched is then polled for up to 100 × 20 ms = 2 s.
  EXPECT_TRUE(call(kIface, "Sender").ok());
  for (int i = 0; i < 100 && obj.touched == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(obj.touched, 1);

  auto prop = runTool({"dbus-send", "--bus=" + addr, "--print-reply", "--dest=" + dest, kPath,
                       "org.freedesktop.DBus.Properties.Get", "string:org.zel.Test", "string:Count"});
  EXPECT_NE(prop.out.find("uint32 7"), std::string::npos) << prop.out;
}

TEST_F(Exported, HandlersMayCallObjectsOfTheirOwnConnection) {
  // Each level blocks a handler thread until the level below answers.
  auto r = call(kIface, "Nested", g_variant_new("(u)", 12u));
  ASSERT_TRUE(r.ok()) << r.errorText;
  EXPECT_EQ(r.body.print(), "(12,)");
  // And from a thread of our own, not a handler.
  auto own = server->call(dest, kPath, kIface, "Add", Variant::take(g_variant_new("(ii)", 1, 1)), "(i)");
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->print(), "(2,)");
}

TEST_F(Exported, ManyCallersAtOnce) {
  constexpr int kThreads = 12, kCalls = 40;
  // All of these handlers wait for each other: they only finish if each runs on a thread of its own.
  obj.openGate(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RawClient c(testBus().address());
      if (!c.call(dest, kPath, kIface, "Gate").ok()) ++wrong;
      for (int i = 0; i < kCalls; ++i) {
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = c.call(dest, kPath, kIface, "Echo", g_variant_new("(s)", text.c_str()));
        // A reply from the wrong caller's text, or any failure, counts as wrong.
        if (!r.ok() || bus::asString(bus::child(r.body, 0)) != text) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(Exported, CallerGoneMidCallDoesNotHurt) {
  // A count of 2 means the blocked handler and the test thread must both arrive.
  auto gate = obj.openGate(2);
  {
    auto c = std::make_unique<RawClient>(testBus().address());
    GDBusMessage* m = g_dbus_message_new_method_call(dest.c_str(), kPath, kIface, "Gate");
    g_dbus_connection_send_message(c->get(), m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(m);
    // Waits for up to 500 × 10 ms for the handler to have started.
    for (int i = 0; i < 500 && obj.gated == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(obj.gated, 1);  // the Gate call has been dispatched
  }  // the caller leaves while its handler still waits
  // Releases the handler whose caller has already disconnected, so its reply has no recipient.
  gate->arrive_and_wait();
  // The server still answers after that undeliverable reply.
  EXPECT_TRUE(call(kIface, "Echo", g_variant_new("(s)", "still here")).ok());
}

TEST_F(Exported, CallsOfOneSenderAreServedInOrder) {
  constexpr int kCalls = 300;
  RawClient a(testBus().address()), b(testBus().address());
  std::vector<std::string> sentA, sentB;
  for (int i = 0; i < kCalls; ++i) {
    // Sent without waiting for replies, interleaved across two senders.
    for (auto* c : {&a, &b}) {
      std::string text = std::string(c == &a ? "a" : "b") + std::to_string(i);
      (c == &a ? sentA : sentB).push_back(text);
      GDBusMessage* m = g_dbus_message_new_method_call(dest.c_str(), kPath, kIface, "Record");
      g_dbus_message_set_body(m, g_variant_new("(s)", text.c_str()));
      // No reply is expected, so the loop sends all 600 calls without waiting for any of them.
      g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
      g_dbus_connection_send_message(c->get(), m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(m);
    }
  }
  // A call after them returns only once each sender's earlier calls are served.
  ASSERT_TRUE(a.call(dest, kPath, kIface, "Touch").ok());
  ASSERT_TRUE(b.call(dest, kPath, kIface, "Touch").ok());
  std::vector<std::string> gotA, gotB;
  {
    std::lock_guard lock(obj.recordMu);
    // Splits the records by their first letter, keeping the order of arrival within each sender.
    for (auto& r : obj.recorded) (r[0] == 'a' ? gotA : gotB).push_back(r);
  }
  EXPECT_EQ(gotA, sentA);
  EXPECT_EQ(gotB, sentB);
}

TEST(Workers, GrowOnDemandAndShrinkWhenIdle) {
  bus::Workers w(1, std::chrono::milliseconds(50));
  constexpr int kTasks = 16;
  // The count is 16 tasks plus the test thread, so it opens only when all 16 tasks run
  // concurrently.
  std::latch all(kTasks + 1);
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(w.submit([&] { all.arrive_and_wait(); }));
  all.arrive_and_wait();  // only possible when every task has a thread
  EXPECT_GE(w.threads(), static_cast<unsigned>(kTasks));
  // Polls for up to 200 × 10 ms for the pool to fall back to at most one thread once idle.
  for (int i = 0; i < 200 && w.threads() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(w.threads(), 1u);
  w.stop();
  // After stop, submit refuses new tasks and no threads remain.
  EXPECT_FALSE(w.submit([] {}));
  EXPECT_EQ(w.threads(), 0u);
}

TEST(Workers, ReusesIdleThreads) {
  bus::Workers w;
  // Each task finishes before the next is submitted, so an idle thread is usually there to take
  // it.
  for (int i = 0; i < 200; ++i) {
    std::latch done(1);
    ASSERT_TRUE(w.submit([&] { done.count_down(); }));
    done.wait();
  }
  // A thread per task would leave 200; reuse keeps it to the few that raced.
  EXPECT_LT(w.threads(), 50u);
}

}  // namespace
}  // namespace zel::testing
