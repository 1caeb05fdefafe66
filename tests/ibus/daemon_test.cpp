// The daemon in this process on a private bus, driven by an independent GDBus
// client: bootstrap results, input contexts, properties, signals, the bridge side
// and teardown.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "common.h"

namespace zel::testing {
namespace {

using bus::Variant;
// Interface name for input-context methods, the default interface of ic(), and the interface named
// inside every Properties call these tests make.
constexpr const char* kIC = "org.freedesktop.IBus.InputContext";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

// Turns an api::InputContext into the object path of the daemon-side context behind it. A null
// pointer or an object that is not an ibus::IC adapter gives "", so comparing against a real path
// fails the check instead of dereferencing null.
std::string icPath(const std::shared_ptr<api::InputContext>& ic) {
  auto* adapter = dynamic_cast<ibus::IC*>(ic.get());
  return adapter ? adapter->context()->path() : "";
}

// Each test gets a freshly bootstrapped daemon and its own independent client connection, both on
// the single private bus that world() set up once for the process.
class Daemon : public ::testing::Test {
 protected:
  // The log is cleared before the daemon starts, so the bootstrap's own lines are captured and
  // nothing from an earlier test can satisfy has() or lines().
  void SetUp() override {
    world().ibusLog->clear();
    daemon = startDaemon();
    client = std::make_unique<RawClient>(world().bus.address());
  }
  // Cleanup runs exactly once per daemon: here unless the test already called cleanup(). The
  // client is released before the daemon object is destroyed.
  void TearDown() override {
    if (!cleanedUp) daemon->Cleanup();
    client.reset();
    daemon.reset();
  }
  // For tests that examine teardown itself; the flag stops TearDown from running Cleanup a second
  // time.
  void cleanup() {
    daemon->Cleanup();
    cleanedUp = true;
  }

  // Calls a method on the root object, where the service name and the interface are both
  // kIBusName. A null args sends the call with no arguments.
  RawReply root(const std::string& member, GVariant* args = nullptr) {
    return client->call(ibus::kIBusName, ibus::kIBusPath, ibus::kIBusName, member, args);
  }
  // Returns the new context's object path, the first child of the reply. A failed call throws with
  // the bus error text, so the test stops at the failing step rather than using an empty path.
  std::string create(const std::string& name = "test-client") {
    auto r = root("CreateInputContext", g_variant_new("(s)", name.c_str()));
    if (!r.ok()) throw std::runtime_error("CreateInputContext: " + r.errorText);
    return *bus::asString(bus::child(r.body, 0));
  }
  // The same object path also answers Properties, Introspectable and Peer calls; pass one of those
  // as iface to reach them.
  RawReply ic(const std::string& path, const std::string& member, GVariant* args = nullptr,
              const std::string& iface = kIC) {
    return client->call(ibus::kIBusName, path, iface, member, args);
  }
  // Empty when the daemon has no active context, or when the active one is not an ibus::IC
  // adapter.
  std::string focusedPath() { return icPath(daemon->FocusIC()); }

  std::unique_ptr<ibus::IBusDaemon> daemon;
  std::unique_ptr<RawClient> client;
  bool cleanedUp = false;
};

// The file name is the machine id with its surrounding whitespace trimmed, then the host and
// display number parsed from DISPLAY. ":9.0" parses as host=unix, displayNumber=:9, giving the
// suffix "-unix-9".
TEST_F(Daemon, BootstrapWritesTheAddressFileAndOwnsTheName) {
  const std::string dir = world().home + "/.config/ibus/bus";
  const std::string file = dir + "/feedfacefeedfacefeedfacefeedface-unix-9";
  EXPECT_EQ(daemon->addressFile(), file);
  EXPECT_EQ(daemon->address(), world().bus.address());
  EXPECT_EQ(readFile(file), "IBUS_ADDRESS=" + world().bus.address() + "\nIBUS_DAEMON_PID=" +
                                std::to_string(::getpid()) + "\n");
  // The file must be readable only by its owner (0600), and its directory only by its owner
  // (0700).
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The bus itself reports who owns the IBus name, and it must be the daemon's own connection.
  auto owner = client->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                            g_variant_new("(s)", ibus::kIBusName));
  EXPECT_EQ(*bus::asString(bus::child(owner.body, 0)), daemon->connection().uniqueName());

  // The bootstrap's lines, in order.
  const std::vector<std::string> expected = {
      "=== Starting IBUS Daemon Initialization ===",
      "=== Current Environment Info ===",
      "DISPLAY: :9.0",
      "===============================",
      "Stopping existing ibus-daemon",
      "No existing ibus-daemon process",
      "Reading machine-id from " + world().machineIdFile,
      "Parsing DISPLAY: :9.0",
      "Parsed DISPLAY: host=unix, displayNumber=:9",
      "Creating D-Bus SessionBus connection (direct, no dial)...",
      "Direct SessionBus connection succeeded. Address: " + world().bus.address(),
      "Verifying D-Bus SessionBus connection...",
      "D-Bus connection verified. Bus ID: ",
      "Initializing IBUS bus dir",
      "IBUS bus dir ready: " + dir,
      "Generating IBUS address file",
      "Address file created: " + file,
      "Address file content:\nIBUS_ADDRESS=",
      "Step 8: Exporting root interfaces",
      "Checking service name: org.freedesktop.IBus",
      "Service name org.freedesktop.IBus is NOT occupied",
      "Step 10: Registering service name: org.freedesktop.IBus",
      "Step 10: RequestName completed in ",
      "Step 10: Service name registered as Primary Owner",
      "=== Daemon Initialization Completed ===",
      "Address file: " + file,
      "IBUS_ADDRESS: " + world().bus.address(),
  };
  // Each expected text is matched as a prefix of a log line, so lines whose ending varies, such as
  // the bus ID or the timing, match on their fixed start.
  auto lines = world().ibusLog->lines();
  // at is never reset, so the expected lines must appear in this order; unrelated lines between
  // them are skipped.
  std::size_t at = 0;
  for (const auto& want : expected) {
    while (at < lines.size() && lines[at].rfind(want, 0) != 0) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << want;
  }
}

// The root object introspects to a fixed document and lists no contexts yet ("([],)"). It has no
// Properties interface. A wrong argument type, or missing or extra arguments, gives InvalidArgs,
// and an unknown member gives UnknownMethod.
TEST_F(Daemon, RootObjectAnswers) {
  auto doc = client->call(ibus::kIBusName, ibus::kIBusPath, "org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*bus::asString(bus::child(doc.body, 0)), ibus::kRootIntrospection);
  EXPECT_EQ(root("ListInputContexts").body.print(), "([],)");
  EXPECT_EQ(client->call(ibus::kIBusName, ibus::kIBusPath, kProps, "GetAll", g_variant_new("(s)", ibus::kIBusName)).error,
            bus::errors::UnknownInterface);
  EXPECT_EQ(root("CreateInputContext", g_variant_new("(u)", 1u)).error, bus::errors::InvalidArgs);
  EXPECT_EQ(root("CreateInputContext").error, bus::errors::InvalidArgs);
  EXPECT_EQ(root("ListInputContexts", g_variant_new("(s)", "x")).error, bus::errors::InvalidArgs);
  EXPECT_EQ(root("GetAddress").error, bus::errors::UnknownMethod);
}

TEST_F(Daemon, InputContextsAreNumberedAndAnnounced) {
  // The match rule goes in before any context is created, so the first InputContextCreated signal
  // cannot be missed.
  client->addMatch("type='signal',interface='org.freedesktop.IBus'");
  EXPECT_EQ(create("gedit"), "/org/freedesktop/IBus/InputContext/1");
  // An empty client name is accepted and still takes the next number.
  EXPECT_EQ(create(""), "/org/freedesktop/IBus/InputContext/2");
  RawSignal s;
  // waitSignal yields the earliest announcement, the one for context 1, carrying its path as a
  // single object-path argument.
  ASSERT_TRUE(client->waitSignal(s, "InputContextCreated"));
  EXPECT_EQ(s.sender, daemon->connection().uniqueName());
  EXPECT_EQ(s.path, "/org/freedesktop/IBus");
  EXPECT_EQ(s.body.type(), "(o)");
  EXPECT_EQ(s.body.print(), "('/org/freedesktop/IBus/InputContext/1',)");
  // The list is compared as a set, so its order is not checked. The log check below fixes only the
  // count and the first entry.
  auto list = bus::asStrings(bus::child(root("ListInputContexts").body, 0));
  ASSERT_TRUE(list);
  EXPECT_EQ(std::set<std::string>(list->begin(), list->end()),
            (std::set<std::string>{"/org/freedesktop/IBus/InputContext/1", "/org/freedesktop/IBus/InputContext/2"}));
  EXPECT_TRUE(world().ibusLog->has("InputContext created: /org/freedesktop/IBus/InputContext/1 (client: gedit)"));
  EXPECT_TRUE(world().ibusLog->has("ListInputContexts returned 2 paths: [/org/freedesktop/IBus/InputContext/1 "));
}

// Each row gives valid arguments, with null meaning none. It gives the printed reply to expect,
// where empty means the reply is not compared. It gives invalid arguments that must bring
// InvalidArgs; for SetEngine the invalid case is calling it with no arguments at all.
TEST_F(Daemon, EveryMethodChecksItsArguments) {
  const std::string p = create();
  // The text record is released into a raw GVariant so the "@" format in the CommitText row can
  // embed it as is.
  GVariant* text = ibus::MakeIBusText("x").toVariant().release();
  struct Case {
    const char* member;
    GVariant* good;
    std::string goodReply;
    GVariant* bad;
  } cases[] = {
      {"CommitText", g_variant_new("(@(sa{sv}sv))", text), "", g_variant_new("(s)", "x")},
      {"FocusIn", nullptr, "", g_variant_new("(u)", 1u)},
      {"FocusOut", nullptr, "", g_variant_new("(b)", TRUE)},
      {"GetAllProperties", nullptr, "({'ContentType': <(uint32 0, uint32 0)>, 'ClientCommitPreedit': <(false,)>},)",
       g_variant_new("(s)", "x")},
      {"HidePreeditText", nullptr, "", g_variant_new("(i)", 1)},
      {"ProcessKeyEvent", g_variant_new("(uuu)", 0x61u, 38u, 0u), "(false,)", g_variant_new("(uu)", 1u, 2u)},
      {"Reset", nullptr, "", g_variant_new("(s)", "x")},
      {"SetCapabilities", g_variant_new("(u)", 0x2fu), "", g_variant_new("(i)", 1)},
      {"SetCursorLocation", g_variant_new("(iiii)", 1, 2, 3, 4), "", g_variant_new("(uuuu)", 1u, 2u, 3u, 4u)},
      {"SetCursorLocationRelative", g_variant_new("(iiii)", 1, 2, 3, 4), "", g_variant_new("(iii)", 1, 2, 3)},
      {"SetEngine", g_variant_new("(s)", "pinyin"), "", nullptr},
  };
  for (auto& c : cases) {
    auto good = ic(p, c.member, c.good);
    EXPECT_TRUE(good.ok()) << c.member << ": " << good.error << " " << good.errorText;
    if (!c.goodReply.empty()) {
      EXPECT_EQ(good.body.print(), c.goodReply) << c.member;
    }
    auto bad = ic(p, c.member, c.bad);
    EXPECT_EQ(bad.error, bus::errors::InvalidArgs) << c.member;
  }
  // SetSurroundingText is not implemented on contexts. The Engine interface is not offered on a
  // context path. An unknown context number is answered with UnknownMethod, and Peer.Ping is
  // answered.
  EXPECT_EQ(ic(p, "SetSurroundingText", g_variant_new("(vuu)", g_variant_new_string("x"), 0u, 0u)).error,
            bus::errors::UnknownMethod);
  EXPECT_EQ(ic(p, "FocusIn", nullptr, "org.freedesktop.IBus.Engine").error, bus::errors::UnknownInterface);
  EXPECT_EQ(ic("/org/freedesktop/IBus/InputContext/99", "FocusIn").error, bus::errors::UnknownMethod);  // not ours
  EXPECT_TRUE(ic(p, "Ping", nullptr, "org.freedesktop.DBus.Peer").ok());
  // Key events are logged with keyval and capabilities in hex and keycode and state in decimal.
  // SetEngine logs under the engine name it was given, not under the path.
  EXPECT_TRUE(world().ibusLog->has("IC " + p + ": ProcessKeyEvent (keyval=0x61, keycode=38, state=0)"));
  EXPECT_TRUE(world().ibusLog->has("IC " + p + ": SetCapabilities (capabilities=0x2f)"));
  EXPECT_TRUE(world().ibusLog->has("IC pinyin: SetEngine called"));
}

// The daemon's FocusIC is the most recently active context. Focus, cursor and key calls each make
// a context active; creating one or losing focus does not.
TEST_F(Daemon, LastActiveInputContextFollowsFocusCursorAndKeys) {
  // No context has been created yet, so QueryIC returns null for each id tried, from 0 to the
  // largest 32-bit value.
  for (std::uint32_t id : {0u, 1u, 12345u, 0xffffffffu}) EXPECT_EQ(daemon->QueryIC(id), nullptr);
  EXPECT_EQ(daemon->FocusIC(), nullptr);
  const std::string one = create(), two = create();
  EXPECT_EQ(daemon->FocusIC(), nullptr);  // creating is not activating

  ASSERT_TRUE(ic(one, "FocusIn").ok());
  EXPECT_EQ(focusedPath(), one);
  // A context that has never received a cursor location reports an all-zero rectangle.
  EXPECT_EQ(daemon->FocusIC()->GetCursorRect(), (api::Rect{0, 0, 0, 0}));
  ASSERT_TRUE(ic(one, "FocusOut").ok());
  EXPECT_EQ(focusedPath(), one);  // losing focus does not clear it

  // A cursor update alone moves activity to another context and stores the rectangle exactly as
  // sent, negative x included.
  ASSERT_TRUE(ic(two, "SetCursorLocation", g_variant_new("(iiii)", -5, 10, 2, 20)).ok());
  EXPECT_EQ(focusedPath(), two);
  EXPECT_EQ(daemon->FocusIC()->GetCursorRect(), (api::Rect{-5, 10, 2, 20}));

  // A key event moves activity back to the first context; the relative cursor call stores its four
  // values the same way as the absolute one.
  ASSERT_TRUE(ic(one, "ProcessKeyEvent", g_variant_new("(uuu)", 0xff0du, 36u, 4u)).ok());
  EXPECT_EQ(focusedPath(), one);
  ASSERT_TRUE(ic(one, "SetCursorLocationRelative", g_variant_new("(iiii)", 7, 8, 9, 10)).ok());
  EXPECT_EQ(daemon->FocusIC()->GetCursorRect(), (api::Rect{7, 8, 9, 10}));

  // The adapter exposes the daemon-side state object. Reset zeroes its capabilities, its cursor
  // rectangle and its focus flag, and a later FocusIn sets the flag again.
  auto state = dynamic_cast<ibus::IC&>(*daemon->FocusIC()).context();
  ASSERT_TRUE(ic(one, "SetCapabilities", g_variant_new("(u)", 9u)).ok());
  EXPECT_EQ(state->capabilities(), 9u);
  ASSERT_TRUE(ic(one, "Reset").ok());
  EXPECT_EQ(state->capabilities(), 0u);
  EXPECT_EQ(daemon->FocusIC()->GetCursorRect(), (api::Rect{0, 0, 0, 0}));
  EXPECT_FALSE(state->focused());
  ASSERT_TRUE(ic(one, "FocusIn").ok());
  EXPECT_TRUE(state->focused());
}

TEST_F(Daemon, PropertiesOfAnInputContext) {
  const std::string p = create();
  client->addMatch("type='signal',interface='org.freedesktop.DBus.Properties'");
  // Wraps a value in Properties.Set as (ssv); the interface defaults to kIC and can be overridden
  // to test the wrong-interface case.
  auto set = [&](const char* name, GVariant* value, const char* iface = kIC) {
    return ic(p, "Set", g_variant_new("(ssv)", iface, name, value), kProps);
  };
  // A ContentType change is logged and announced by PropertiesChanged on the context's path. The
  // announcement lists the changed value and an empty list of invalidated names.
  ASSERT_TRUE(set("ContentType", g_variant_new("(uu)", 1u, 2u)).ok());
  EXPECT_TRUE(world().ibusLog->has("IC " + p + ": ContentType changed to ([1 2])"));
  RawSignal s;
  ASSERT_TRUE(client->waitSignal(s, "PropertiesChanged"));
  EXPECT_EQ(s.path, p);
  EXPECT_EQ(s.body.print(), "('org.freedesktop.IBus.InputContext', {'ContentType': <(uint32 1, uint32 2)>}, [])");

  // ClientCommitPreedit takes a one-element struct (b), not a bare boolean. Its signal is consumed
  // here so that the later pending() check starts from zero.
  ASSERT_TRUE(set("ClientCommitPreedit", g_variant_new("(b)", TRUE)).ok());
  EXPECT_TRUE(world().ibusLog->has("IC " + p + ": ClientCommitPreedit changed from false to true"));
  ASSERT_TRUE(client->waitSignal(s, "PropertiesChanged"));
  auto all = ic(p, "GetAll", g_variant_new("(s)", kIC), kProps);
  EXPECT_EQ(all.body.print(), "({'ContentType': <(uint32 1, uint32 2)>, 'ClientCommitPreedit': <(true,)>},)");
  EXPECT_EQ(ic(p, "Get", g_variant_new("(ss)", kIC, "ClientCommitPreedit"), kProps).body.print(), "(<(true,)>,)");

  // Every reply is made while the array is built, in row order, before any is checked. Wrong
  // signatures, unknown names and foreign interfaces each map to their own error.
  struct Case {
    const char* what;
    RawReply reply;
    const char* want;
  } errors[] = {
      {"wrong signature", set("ContentType", g_variant_new_uint32(1)), bus::errors::PropInvalidArg},
      {"flag without its record", set("ClientCommitPreedit", g_variant_new_boolean(TRUE)), bus::errors::PropInvalidArg},
      {"unknown property", set("Foo", g_variant_new_uint32(1)), bus::errors::PropNotFound},
      {"other interface", set("ContentType", g_variant_new("(uu)", 1u, 2u), "org.freedesktop.IBus"),
       bus::errors::PropInterfaceNotFound},
      {"get unknown", ic(p, "Get", g_variant_new("(ss)", kIC, "Foo"), kProps), bus::errors::PropNotFound},
      {"get other interface", ic(p, "Get", g_variant_new("(ss)", "org.x", "ContentType"), kProps),
       bus::errors::PropInterfaceNotFound},
      {"get all other interface", ic(p, "GetAll", g_variant_new("(s)", "org.x"), kProps),
       bus::errors::PropInterfaceNotFound},
      {"set with too few arguments", ic(p, "Set", g_variant_new("(ss)", kIC, "ContentType"), kProps),
       bus::errors::InvalidArgs},
  };
  for (auto& e : errors) {
    EXPECT_EQ(e.reply.error, e.want) << e.what;
    // Only errors in the Properties.Error namespace must arrive with no body; InvalidArgs is not
    // checked for a body.
    if (std::string(e.want).rfind("org.freedesktop.DBus.Properties.Error.", 0) == 0) {
      EXPECT_FALSE(e.reply.errorHasBody) << e.what;
    }
  }
  // Refused sets change nothing and announce nothing.
  EXPECT_EQ(ic(p, "Get", g_variant_new("(ss)", kIC, "ContentType"), kProps).body.print(),
            "(<(uint32 1, uint32 2)>,)");
  // FocusIn makes p the active context, so the checks below can reach its state, and its reply
  // comes after every refused Set. Any PropertiesChanged those sets had emitted would already be
  // queued.
  EXPECT_TRUE(ic(p, "FocusIn").ok());
  EXPECT_EQ(client->pending("PropertiesChanged"), 0u);
  auto state2 = dynamic_cast<ibus::IC&>(*daemon->FocusIC()).context();
  EXPECT_TRUE(state2->clientCommitPreedit());
}

// The introspection document is built for the path asked about. It names that path as its node and
// is checked with GDBus's own parser.
TEST_F(Daemon, IntrospectionOfAnInputContextIsGenerated) {
  const std::string p = create();
  auto r = ic(p, "Introspect", nullptr, "org.freedesktop.DBus.Introspectable");
  ASSERT_TRUE(r.ok());
  const std::string xml = *bus::asString(bus::child(r.body, 0));
  EXPECT_TRUE(xml.starts_with(
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node name=\"" + p + "\">"));
  GError* e = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), &e);
  // On a parse failure GDBus fills e, whose message is printed.
  ASSERT_NE(info, nullptr) << e->message;
  std::vector<std::string> ifaces;
  for (auto** i = info->interfaces; *i; ++i) ifaces.push_back((*i)->name);
  EXPECT_EQ(ifaces, (std::vector<std::string>{"org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Properties",
                                              kIC, "org.freedesktop.DBus.Peer"}));
  // Index 2 is the IBus InputContext interface, by the order checked just above.
  GDBusInterfaceInfo* icInfo = info->interfaces[2];
  std::vector<std::string> methods;
  for (auto** m = icInfo->methods; *m; ++m) methods.push_back((*m)->name);
  // The methods come out in the same order as the ones exercised by EveryMethodChecksItsArguments.
  EXPECT_EQ(methods, (std::vector<std::string>{"CommitText", "FocusIn", "FocusOut", "GetAllProperties",
                                               "HidePreeditText", "ProcessKeyEvent", "Reset", "SetCapabilities",
                                               "SetCursorLocation", "SetCursorLocationRelative", "SetEngine"}));
  // Method arguments carry no names.
  EXPECT_NE(xml.find("<method name=\"ProcessKeyEvent\"><arg type=\"u\" direction=\"in\"></arg>"), std::string::npos);
  EXPECT_STREQ(icInfo->signals[0]->name, "CommitText");
  EXPECT_STREQ(icInfo->signals[0]->args[0]->name, "text");
  EXPECT_STREQ(icInfo->signals[1]->name, "ForwardKeyEvent");
  // Guarantees both entries exist before the loop reads indexes 0 and 1.
  ASSERT_NE(icInfo->properties[1], nullptr);
  for (int i = 0; i < 2; ++i) {
    GDBusPropertyInfo* prop = icInfo->properties[i];
    EXPECT_EQ(prop->flags, G_DBUS_PROPERTY_INFO_FLAGS_READABLE | G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE);
    EXPECT_STREQ(g_dbus_annotation_info_lookup(prop->annotations, "org.freedesktop.DBus.Property.EmitsChangedSignal"),
                 "true");
  }
  EXPECT_STREQ(icInfo->properties[0]->signature, "(uu)");
  EXPECT_STREQ(icInfo->properties[1]->signature, "(b)");
  g_dbus_node_info_unref(info);
}

// Signals must come from the daemon's connection, the owner of the IBus name, on the context's own
// path.
TEST_F(Daemon, CommitAndPreeditSignalsComeFromTheNameOwner) {
  const std::string p = create();
  client->addMatch("type='signal',interface='org.freedesktop.IBus.InputContext'");
  ASSERT_TRUE(ic(p, "FocusIn").ok());
  // Committing through the api side emits the D-Bus CommitText signal for the active context.
  daemon->FocusIC()->CommitText("abc");
  RawSignal s;
  ASSERT_TRUE(client->waitSignal(s, "CommitText"));
  EXPECT_EQ(s.sender, daemon->connection().uniqueName());
  EXPECT_EQ(s.path, p);
  // The text travels as a variant holding the IBusText struct: type name, empty attachments, the
  // string, and an empty IBusAttrList in a variant.
  EXPECT_EQ(s.body.print(), "(<('IBusText', @a{sv} {}, 'abc', <('IBusAttrList', @a{sv} {}, @av [])>)>,)");
  EXPECT_TRUE(world().ibusLog->has("IC " + p + ": CommitText (text=abc)"));

  // The D-Bus method does the same with the text it is given.
  ASSERT_TRUE(ic(p, "CommitText", g_variant_new("(@(sa{sv}sv))", ibus::MakeIBusText("über").toVariant().release())).ok());
  ASSERT_TRUE(client->waitSignal(s, "CommitText"));
  // Decoding the signal gets back the non-ASCII text unchanged.
  EXPECT_EQ(ibus::IBusText::fromVariant(bus::unbox(bus::child(s.body, 0)))->Text, "über");

  // HidePreeditText and Reset each emit UpdatePreeditText with empty text, cursor position 0 and
  // visible set to false.
  for (const char* member : {"HidePreeditText", "Reset"}) {
    ASSERT_TRUE(ic(p, member).ok());
    // The form libibus reads for UpdatePreeditText: (vub).
    ASSERT_TRUE(client->waitSignal(s, "UpdatePreeditText")) << member;
    EXPECT_EQ(s.sender, daemon->connection().uniqueName());
    EXPECT_EQ(s.body.type(), "(vub)");
    EXPECT_EQ(s.body.print(), "(<('IBusText', @a{sv} {}, '', <('IBusAttrList', @a{sv} {}, @av [])>)>, 0, false)");
  }
}

// Writers set all four fields of the rectangle to one value. A reader sees a torn rectangle when
// any field differs from X; the initial all-zero rectangle passes this test.
TEST_F(Daemon, CursorRectangleIsNeverSeenHalfWritten) {
  const std::string p = create();
  ASSERT_TRUE(ic(p, "FocusIn").ok());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto focused = daemon->FocusIC();
        // FocusIn above already made the context active, so this only guards against a null
        // pointer.
        if (!focused) continue;
        auto r = focused->GetCursorRect();
        if (r.Y != r.X || r.Width != r.X || r.Height != r.X) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  // Three writers, each on its own connection, send 150 updates apiece, with values 0–149,
  // 1000–1149 and 2000–2149 so that no two threads write the same value.
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      RawClient c(world().bus.address());
      for (int i = 0; i < 150; ++i) {
        const int v = t * 1000 + i;
        c.call(ibus::kIBusName, p, kIC, "SetCursorLocation", g_variant_new("(iiii)", v, v, v, v));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Readers stop only after every writer has finished, so they overlap all the writes.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
}

// 8 threads of 250 calls each create 2000 contexts concurrently, each thread on its own
// connection.
TEST_F(Daemon, ThousandsOfInputContextsFromManyClients) {
  constexpr int kThreads = 8, kEach = 250;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RawClient c(world().bus.address());
      for (int i = 0; i < kEach; ++i) {
        auto r = c.call(ibus::kIBusName, ibus::kIBusPath, ibus::kIBusName, "CreateInputContext",
                        g_variant_new("(s)", "many"));
        // A failed call records nothing, so a failure shows up as the size check failing.
        if (r.ok()) made[t].push_back(*bus::asString(bus::child(r.body, 0)));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : made) all.insert(v.begin(), v.end());
  // Together with the loop below: the 2000 paths are exactly numbers 1 to 2000, none repeated and
  // none skipped.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));  // every number handed out once
  for (int n = 1; n <= kThreads * kEach; ++n)
    EXPECT_TRUE(all.count("/org/freedesktop/IBus/InputContext/" + std::to_string(n))) << n;
  auto list = bus::asStrings(bus::child(root("ListInputContexts").body, 0));
  EXPECT_EQ(list->size(), all.size());
}

// Cleanup runs while Run is active on another thread. It must remove every piece of the bootstrap
// state and log its steps in this order.
TEST_F(Daemon, CleanupWithdrawsEverythingInOrder) {
  const std::string p = create();
  ASSERT_TRUE(ic(p, "FocusIn").ok());
  ASSERT_NE(daemon->FocusIC(), nullptr);
  const std::string file = daemon->addressFile();
  // The test waits for the main-loop line so Cleanup meets a running loop, then clears the log so
  // only teardown lines are compared.
  auto run = std::thread([&] { EXPECT_TRUE(daemon->Run()); });
  while (!world().ibusLog->has("=== Daemon Main Loop Started ===")) std::this_thread::yield();
  world().ibusLog->clear();
  cleanup();
  run.join();  // closing the connection ended the signal loop

  // Afterwards the address file is gone, the context table is empty, and the bus reports that
  // nobody owns the IBus name.
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(daemon->FocusIC(), nullptr);  // its context is no longer in the table
  auto owner = client->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                            g_variant_new("(s)", ibus::kIBusName));
  EXPECT_EQ(owner.error, bus::errors::NameHasNoOwner);
  const std::vector<std::string> expected = {
      "=== Starting Daemon Cleanup ===", "Unexporting IC: " + p,  "Cleaning up address file: " + file,
      "Address file cleaned up",         "Releasing service names", "Closing D-Bus connection",
      "=== Daemon Cleanup Completed ===",
  };
  // The signal loop logs what the bus tells it meanwhile (NameLost); those lines interleave.
  std::vector<std::string> lines;
  // Signal lines are dropped before comparing, since they interleave with the cleanup steps. The
  // rest must equal the list exactly, with no extra lines.
  for (auto& l : world().ibusLog->lines())
    if (!l.starts_with("Received D-Bus signal: ")) lines.push_back(l);
  EXPECT_EQ(lines, expected);
  // The loop did see the bus's NameLost signal for the released name.
  EXPECT_TRUE(world().ibusLog->has(
      "Received D-Bus signal: name=org.freedesktop.DBus.NameLost, path=/org/freedesktop/DBus, sender=org.freedesktop.DBus"));
}

// A missing address file is logged and skipped, and the remaining steps still run, including
// releasing the name.
TEST_F(Daemon, CleanupCarriesOnWhenTheAddressFileIsGone) {
  // unlink must succeed, which also shows the bootstrap had created the file.
  ASSERT_EQ(::unlink(daemon->addressFile().c_str()), 0);
  world().ibusLog->clear();
  cleanup();
  EXPECT_TRUE(world().ibusLog->has("Address file does not exist"));
  EXPECT_FALSE(world().ibusLog->has("Address file cleaned up"));
  EXPECT_TRUE(world().ibusLog->has("Releasing service names"));
  EXPECT_TRUE(world().ibusLog->has("=== Daemon Cleanup Completed ==="));
  auto owner = client->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                            g_variant_new("(s)", ibus::kIBusName));
  EXPECT_EQ(owner.error, bus::errors::NameHasNoOwner);
}

}  // namespace
}  // namespace zel::testing
