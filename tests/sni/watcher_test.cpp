// The StatusNotifierWatcher as tray applications see it on a real bus: the name,
// registrations and their snames, properties, introspection, the signals, and
// the cleanup when a client leaves.
#include <algorithm>
#include <atomic>
#include <set>

#include "common.h"
#include "core/process.h"

namespace zel::testing {
namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kIface = "org.kde.StatusNotifierWatcher";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

// Fixture: each test starts with a cleared watcher log, an observer client on the shared bus that
// is subscribed to every signal of the watcher interface, and a new Tray whose connection ends up
// owning the watcher name.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing first means the has() and count() checks in a test only see lines written during
    // that test.
    world().sniLog->clear();
    // Watches from before the set-up, so it hears StatusNotifierHostRegistered.
    observer.addMatch("type='signal',interface='org.kde.StatusNotifierWatcher'");
    // A new Tray for each test; PropertiesAndTheirErrors expects RegisteredStatusNotifierItems to
    // start empty.
    tray = std::make_unique<Tray>();
  }

  // iface defaults to the watcher interface; passing kProps reaches the properties interface of
  // the same object instead, and a null args sends the call with no arguments.
  RawReply call(RawClient& c, const std::string& member, GVariant* args = nullptr, const std::string& iface = kIface) {
    return c.call(kName, kPath, iface, member, args);
  }
  // Get replies with (v), so child 0 is unboxed before being read as a string array; a failed call
  // is recorded as a test failure and value_or turns an unreadable reply into an empty list.
  std::vector<std::string> items() {
    auto r = call(observer, "Get", g_variant_new("(ss)", kIface, "RegisteredStatusNotifierItems"), kProps);
    EXPECT_TRUE(r.ok()) << r.errorText;
    return bus::asStrings(bus::unbox(bus::child(r.body, 0))).value_or(std::vector<std::string>{});
  }
  // The same list as a set, so comparisons ignore order.
  std::set<std::string> itemSet() {
    auto v = items();
    return {v.begin(), v.end()};
  }
  bool isRegistered(const std::string& s) {
    // Uses the watcher's own query method, which answers with a single boolean.
    auto r = call(observer, "IsStatusNotifierItemRegistered", g_variant_new("(s)", s.c_str()));
    return *bus::asBool(bus::child(r.body, 0));
  }
  // The next Registered or Unregistered signal's argument.
  std::string nextSignal(const std::string& member) {
    RawSignal s;
    if (!observer.waitSignal(s, member)) return "<none>";
    return *bus::asString(bus::child(s.body, 0));
  }

  // A member initializer, so this client connects to the shared bus before SetUp runs.
  RawClient observer{world().bus.address()};
  std::unique_ptr<Tray> tray;
};

// The Tray's connection owns the watcher name and sends exactly one host signal, with no
// arguments, from the watcher path; its first log lines come in a fixed order.
TEST_F(Watcher, SetUpOwnsTheNameAnnouncesTheHostAndLogs) {
  // GetNameOwner returns the unique name of the connection that currently holds kName.
  auto owner = observer.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                             g_variant_new("(s)", kName));
  EXPECT_EQ(*bus::asString(bus::child(owner.body, 0)), tray->conn->uniqueName());
  RawSignal s;
  ASSERT_TRUE(observer.waitSignal(s, "StatusNotifierHostRegistered"));
  EXPECT_EQ(s.path, kPath);
  EXPECT_EQ(s.sender, tray->conn->uniqueName());
  EXPECT_FALSE(s.body);  // no arguments at all
  // Another 200ms without a second copy shows the signal is sent only once.
  EXPECT_FALSE(observer.waitSignal(s, "StatusNotifierHostRegistered", 200ms));  // once

  const std::vector<std::string> expected = {
      "[核心] 服务名注册成功: org.kde.StatusNotifierWatcher",
      "[信号成功] StatusNotifierHostRegistered：[]",
      "[初始化完成] 等待微信调用...",
  };
  std::vector<std::string> got;
  // Lines that start with the trace prefix come from the signal trace (see
  // SignalTraceLogsEverySignalAtDebug) and are dropped; rfind with position 0 is a starts-with
  // test.
  for (const auto& l : world().sniLog->lines())
    if (l.rfind("[DBus事件]", 0) != 0) got.push_back(l);
  // Asserted first, so the slice below never runs past the end of got.
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + expected.size()), expected);
}

// A second built-in watcher cannot start, whether another connection or the Tray's own connection
// already holds the name, and the first watcher keeps serving.
TEST_F(Watcher, SetUpFailsWhenTheNameIsTaken) {
  struct Case {
    const char* what;
    bool sameConnection;
  } cases[] = {{"another connection owns it", false}, {"this connection owns it already", true}};
  for (const auto& c : cases) {
    // A new connection for each case; in the same-connection case it is opened but not used.
    auto other = openConn();
    auto& conn = c.sameConnection ? *tray->conn : *other;
    auto host = sni::NewSNIHost(conn, true);
    ASSERT_FALSE(host) << c.what;
    EXPECT_EQ(host.error(), "服务名被占用") << c.what;
  }
  // The first watcher still serves.
  EXPECT_TRUE(call(observer, "RegisterStatusNotifierHost").ok());
  // Without the built-in watcher the host needs no name.
  auto plain = openConn();
  // With false the host claims no name, so it succeeds while kName is held.
  EXPECT_TRUE(sni::NewSNIHost(*plain, false));
}

// A path argument gives "unique@path"; anything that is not a valid object path gives the caller's
// unique name alone: a bus name, the empty string, a relative path, a trailing or double slash, or
// a "-" or "@" in the path.
TEST_F(Watcher, SNameRule) {
  RawClient item(world().bus.address());
  // The client's unique bus name, against which every expected sname is built.
  const std::string me = item.name();
  struct Case {
    std::string arg;
    std::string sname;
  } cases[] = {
      {"/StatusNotifierItem", me + "@/StatusNotifierItem"},
      {"/org/ayatana/NotificationItem/zel_1", me + "@/org/ayatana/NotificationItem/zel_1"},
      {"/", me + "@/"},
      {"org.kde.StatusNotifierItem-4711-1", me},
      {"", me},
      {"relative/path", me},
      {"/trailing/", me},
      {"/double//slash", me},
      {"/bad-char", me},
      {"/a@b", me},
  };
  for (const auto& c : cases) {
    // The function and the watcher are checked with the same argument, so the registered list must
    // agree with formSName.
    EXPECT_EQ(sni::formSName(me, c.arg), c.sname) << c.arg;
    EXPECT_TRUE(call(item, "RegisterStatusNotifierItem", g_variant_new("(s)", c.arg.c_str())).ok()) << c.arg;
  }
  // Ten registrations give four entries: the seven invalid paths all map to me, and the three
  // valid paths give one entry each.
  EXPECT_EQ(itemSet(), (std::set<std::string>{me, me + "@/StatusNotifierItem",
                                               me + "@/org/ayatana/NotificationItem/zel_1", me + "@/"}));
  // A bus name given at registration does not count; the sname does.
  EXPECT_FALSE(isRegistered("org.kde.StatusNotifierItem-4711-1"));
  // The query takes an sname: me and me + "@/" are listed, while a bare path without the name
  // matches nothing.
  EXPECT_TRUE(isRegistered(me));
  EXPECT_TRUE(isRegistered(me + "@/"));
  EXPECT_FALSE(isRegistered("/StatusNotifierItem"));
  // Every query is logged together with its answer.
  EXPECT_TRUE(world().sniLog->has("[校验] Item org.kde.StatusNotifierItem-4711-1 → false"));
  EXPECT_TRUE(world().sniLog->has("[校验] Item " + me + " → true"));
}

// Repeating a registration adds no entry and sends no second signal, including when two different
// bus names map to the same connection name.
TEST_F(Watcher, DuplicatesGiveOneEntryAndOneSignal) {
  RawClient item(world().bus.address());
  const std::string me = item.name();
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(call(item, "RegisterStatusNotifierItem", g_variant_new("(s)", "/StatusNotifierItem")).ok());
  // Two different bus names: one entry, the connection's own name.
  EXPECT_TRUE(call(item, "RegisterStatusNotifierItem", g_variant_new("(s)", "org.kde.A")).ok());
  // org.kde.B maps to me, just like org.kde.A, so this is a duplicate.
  EXPECT_TRUE(call(item, "RegisterStatusNotifierItem", g_variant_new("(s)", "org.kde.B")).ok());
  // Two different paths: two entries.
  EXPECT_TRUE(call(item, "RegisterStatusNotifierItem", g_variant_new("(s)", "/A")).ok());

  // One signal for each new sname, in registration order: three in all.
  EXPECT_EQ(nextSignal("StatusNotifierItemRegistered"), me + "@/StatusNotifierItem");
  EXPECT_EQ(nextSignal("StatusNotifierItemRegistered"), me);
  EXPECT_EQ(nextSignal("StatusNotifierItemRegistered"), me + "@/A");
  RawSignal extra;
  // 300ms of silence shows that no fourth signal is sent.
  EXPECT_FALSE(observer.waitSignal(extra, "StatusNotifierItemRegistered", 300ms));
  EXPECT_EQ(items().size(), 3u);
  // The success line appears once, and each of the two duplicates logs its own "already exists"
  // line.
  EXPECT_EQ(world().sniLog->count("[注册成功] Item " + me + "@/StatusNotifierItem"), 1u);
  EXPECT_EQ(world().sniLog->count("[注册] 已存在：" + me + "@/StatusNotifierItem"), 1u);
  EXPECT_EQ(world().sniLog->count("[注册] 已存在：" + me), 1u);
  EXPECT_TRUE(world().sniLog->has("[信号成功] StatusNotifierItemRegistered：[" + me + "@/A]"));
}

// Each case names the expected error, with an empty name meaning success, and gives either the
// printed reply or the error's message.
TEST_F(Watcher, PropertiesAndTheirErrors) {
  struct Case {
    const char* what;
    const char* member;
    GVariant* args;
    std::string error;
    std::string body;  // printed reply, or the error's text
  } cases[] = {
      {"protocol version", "Get", g_variant_new("(ss)", kIface, "ProtocolVersion"), "", "(<uint32 0>,)"},
      {"host registered", "Get", g_variant_new("(ss)", kIface, "IsStatusNotifierHostRegistered"), "", "(<true>,)"},
      {"items, none yet", "Get", g_variant_new("(ss)", kIface, "RegisteredStatusNotifierItems"), "", "(<@as []>,)"},
      {"all", "GetAll", g_variant_new("(s)", kIface), "",
       "({'ProtocolVersion': <uint32 0>, 'IsStatusNotifierHostRegistered': <true>, "
       "'RegisteredStatusNotifierItems': <@as []>},)"},
      {"unknown property", "Get", g_variant_new("(ss)", kIface, "Nope"),
       "org.freedesktop.DBus.Properties.Error.UnknownProperty", "Nope"},
      {"other interface", "Get", g_variant_new("(ss)", "org.kde.Other", "ProtocolVersion"),
       "org.freedesktop.DBus.Properties.Error.UnknownInterface", "org.kde.Other"},
      {"all of the empty interface", "GetAll", g_variant_new("(s)", ""),
       "org.freedesktop.DBus.Properties.Error.UnknownInterface", ""},
      {"no Set", "Set", g_variant_new("(ssv)", kIface, "ProtocolVersion", g_variant_new_uint32(1)),
       bus::errors::UnknownMethod, ""},
      {"Get with one argument", "Get", g_variant_new("(s)", kIface), bus::errors::InvalidArgs, ""},
  };
  for (auto& c : cases) {
    auto r = call(observer, c.member, c.args, kProps);
    EXPECT_EQ(r.error, c.error) << c.what;
    // On success the printed GVariant must match exactly, including the uint32 and @as type
    // annotations.
    if (c.error.empty()) {
      EXPECT_EQ(r.body.print(), c.body) << c.what;
    } else if (c.error.rfind("org.freedesktop.DBus.Properties.Error.", 0) == 0) {
      EXPECT_TRUE(r.errorHasBody) << c.what;
      EXPECT_EQ(r.errorText, c.body) << c.what;
    }
  }
  auto& log = *world().sniLog;
  // The query for the unknown interface is logged as well.
  EXPECT_TRUE(log.has("[属性查询] 接口：org.kde.StatusNotifierWatcher，属性：ProtocolVersion"));
  EXPECT_TRUE(log.has("[属性查询] 接口：org.kde.Other，属性：ProtocolVersion"));
  EXPECT_TRUE(log.has("[属性查询] 读取所有属性：org.kde.StatusNotifierWatcher"));
  EXPECT_TRUE(log.has("[属性] IsStatusNotifierHostRegistered → true（类型：b）"));
  EXPECT_TRUE(log.has("[属性] RegisteredStatusNotifierItems → []（类型：as）"));

  RawClient item(world().bus.address());
  // The reply is not checked here; the items() expectation below covers it.
  call(item, "RegisterStatusNotifierItem", g_variant_new("(s)", "/X"));
  EXPECT_EQ(items(), std::vector<std::string>{item.name() + "@/X"});
  // The logged value follows the list as it changes.
  EXPECT_TRUE(log.has("[属性] RegisteredStatusNotifierItems → [" + item.name() + "@/X]（类型：as）"));
}

// Wrong argument types or counts must give InvalidArgs, an unknown member must give UnknownMethod,
// and none of the rejected calls may leave an item behind.
TEST_F(Watcher, MethodsCheckTheirArguments) {
  struct Case {
    const char* member;
    GVariant* args;
  } cases[] = {
      {"RegisterStatusNotifierHost", g_variant_new("(s)", "org.kde.Host")},  // takes none here
      {"RegisterStatusNotifierItem", g_variant_new("(i)", 1)},
      {"RegisterStatusNotifierItem", nullptr},
      {"RegisterStatusNotifierItem", g_variant_new("(ss)", "/a", "/b")},
      {"IsStatusNotifierItemRegistered", g_variant_new("(u)", 1u)},
  };
  // A null args sends an empty body, so RegisterStatusNotifierItem without its string is rejected
  // too.
  for (auto& c : cases) EXPECT_EQ(call(observer, c.member, c.args).error, bus::errors::InvalidArgs) << c.member;
  // Called with no arguments, the same method succeeds.
  EXPECT_TRUE(call(observer, "RegisterStatusNotifierHost").ok());
  EXPECT_EQ(call(observer, "Frobnicate").error, bus::errors::UnknownMethod);
  // Confirms that no rejected registration added an entry.
  EXPECT_TRUE(items().empty());
  // The D-Bus layer answers Peer for the object.
  EXPECT_TRUE(observer.call(kName, kPath, "org.freedesktop.DBus.Peer", "Ping").ok());
}

TEST_F(Watcher, IntrospectionDocument) {
  // The whole document is compared as one string, so changing the order of interfaces, members or
  // attributes breaks this test.
  auto r = call(observer, "Introspect", nullptr, "org.freedesktop.DBus.Introspectable");
  ASSERT_TRUE(r.ok()) << r.errorText;
  EXPECT_EQ(
      *bus::asString(bus::child(r.body, 0)),
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>"
      "<interface name=\"org.freedesktop.DBus.Introspectable\"><method name=\"Introspect\">"
      "<arg name=\"out\" type=\"s\" direction=\"out\"></arg></method></interface>"
      "<interface name=\"org.kde.StatusNotifierWatcher\">"
      "<method name=\"RegisterStatusNotifierItem\"><arg name=\"serviceName\" type=\"s\" direction=\"in\"></arg></method>"
      "<method name=\"IsStatusNotifierItemRegistered\"><arg name=\"serviceName\" type=\"s\" direction=\"in\"></arg>"
      "<arg name=\"isRegistered\" type=\"b\" direction=\"out\"></arg></method>"
      "<method name=\"RegisterStatusNotifierHost\"></method>"
      "<property name=\"ProtocolVersion\" type=\"u\" access=\"read\"></property>"
      "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"></property>"
      "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"></property>"
      "<signal name=\"StatusNotifierItemRegistered\"><arg name=\"serviceName\" type=\"s\"></arg></signal>"
      "<signal name=\"StatusNotifierItemUnregistered\"><arg name=\"serviceName\" type=\"s\"></arg></signal>"
      "<signal name=\"StatusNotifierHostRegistered\"></signal>"
      "</interface>"
      "<interface name=\"org.freedesktop.DBus.Properties\">"
      "<method name=\"Get\"><arg name=\"interface_name\" type=\"s\" direction=\"in\"></arg>"
      "<arg name=\"property_name\" type=\"s\" direction=\"in\"></arg><arg name=\"value\" type=\"v\" direction=\"out\"></arg></method>"
      "<method name=\"GetAll\"><arg name=\"interface_name\" type=\"s\" direction=\"in\"></arg>"
      "<arg name=\"properties\" type=\"a{sv}\" direction=\"out\"></arg></method>"
      "<signal name=\"PropertiesChanged\"><arg name=\"interface_name\" type=\"s\" direction=\"out\"></arg>"
      "<arg name=\"changed_properties\" type=\"a{sv}\" direction=\"out\"></arg>"
      "<arg name=\"invalidated_properties\" type=\"as\" direction=\"out\"></arg></signal>"
      "</interface>"
      "<interface name=\"org.freedesktop.DBus.Peer\"><method name=\"Ping\"></method>"
      "<method name=\"GetMachineId\"><arg name=\"machine_uuid\" type=\"s\" direction=\"out\"></arg></method>"
      "</interface>"
      "</node>");
  // The standard tool reads it as any D-Bus object.
  auto tool = proc::run({"gdbus", "introspect", "--address", world().bus.address(), "--dest", kName, "--object-path", kPath},
                        proc::Options{.cwd = "", .setEnv = {}, .output = proc::Output::Combined});
  // Asserted before tool-> is used below.
  ASSERT_TRUE(tool);
  EXPECT_TRUE(tool->ok()) << tool->out;
  // This is how gdbus shows a read-only property of type as.
  EXPECT_NE(tool->out.find("readonly as RegisteredStatusNotifierItems"), std::string::npos) << tool->out;
}

// Items go away only when the client's own connection leaves the bus. Releasing a well-known name,
// or receiving a NameOwnerChanged signal forged by another client, removes nothing.
TEST_F(Watcher, ClientThatLeavesTakesItsItemsAlong) {
  // Held in a unique_ptr so that reset() can close this client partway through the test.
  auto leaving = std::make_unique<RawClient>(world().bus.address());
  RawClient staying(world().bus.address());
  const std::string gone = leaving->name();
  // One item is registered by path and one by bus name; the bus name maps to the bare unique name
  // gone.
  for (const char* arg : {"/A", "org.kde.StatusNotifierItem-1-1"})
    ASSERT_TRUE(call(*leaving, "RegisterStatusNotifierItem", g_variant_new("(s)", arg)).ok());
  ASSERT_TRUE(call(staying, "RegisterStatusNotifierItem", g_variant_new("(s)", "/B")).ok());
  ASSERT_EQ(items().size(), 3u);

  // A name of the client changing hands or being released removes nothing.
  ASSERT_EQ(*bus::asInt(bus::child(leaving->call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.zel.Leaving", 4u)).body, 0)),
            1);
  // RequestName used flag 4 (do not queue) and expected reply 1 (primary owner). Releasing the
  // name makes the bus announce that well-known name, not the client's unique name.
  leaving->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", "org.zel.Leaving"));
  // Anyone can send a signal named NameOwnerChanged; only the bus's own counts.
  g_dbus_connection_emit_signal(staying.get(), tray->conn->uniqueName().c_str(), "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged",
                                g_variant_new("(sss)", gone.c_str(), gone.c_str(), ""), nullptr);
  // A round trip on the same connection after the forged signal, so the signal has been sent
  // before the list is counted.
  ASSERT_TRUE(staying.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId").ok());
  EXPECT_EQ(items().size(), 3u);

  // Closing the connection removes both of its entries. Each removal sends one Unregistered
  // signal, and since they may come in either order they are compared as a set.
  leaving.reset();
  std::set<std::string> unregistered = {nextSignal("StatusNotifierItemUnregistered"),
                                        nextSignal("StatusNotifierItemUnregistered")};
  EXPECT_EQ(unregistered, (std::set<std::string>{gone, gone + "@/A"}));
  RawSignal extra;
  EXPECT_FALSE(observer.waitSignal(extra, "StatusNotifierItemUnregistered", 300ms));
  EXPECT_EQ(items(), std::vector<std::string>{staying.name() + "@/B"});
  // The trailing newline makes the match end exactly at the sname.
  EXPECT_TRUE(world().sniLog->has("[清理] Item：" + gone + "@/A\n"));
  EXPECT_TRUE(world().sniLog->has("[信号成功] StatusNotifierItemUnregistered：[" + gone + "]"));
}

// Runs on its own bus daemon instead of the shared one, without the fixture.
TEST(WatcherOnAFreshBus, PrefixOfAnotherNameIsNotItsOwner) {
  // :1.2 leaving must not take :1.20's items: the rule is the name, or the name
  // and "@". A bus of its own numbers its clients from the start, so such pairs exist.
  DBusDaemon fresh;
  auto conn = bus::Connection::open(fresh.address());
  ASSERT_TRUE(conn);
  // true asks for the built-in watcher, so this host owns kName on the new bus.
  auto host = sni::NewSNIHost(**conn, true);
  ASSERT_TRUE(host);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::set<std::string> names;
  for (int i = 0; i < 30; ++i) {
    clients.push_back(std::make_unique<RawClient>(fresh.address()));
    names.insert(clients.back()->name());
    // Every client registers /I, so there are 30 entries, one for each unique name.
    ASSERT_TRUE(clients.back()->call(kName, kPath, kIface, "RegisterStatusNotifierItem", g_variant_new("(s)", "/I")).ok());
  }
  // Picks a name that is a strict prefix of another name; if several qualify, the last one found
  // in set order is kept.
  std::string shortName;
  for (const auto& n : names)
    for (const auto& m : names)
      if (n != m && m.rfind(n, 0) == 0) shortName = n;
  ASSERT_FALSE(shortName.empty());
  // Destroying that RawClient closes its connection, which is how the client leaves the bus.
  std::erase_if(clients, [&](const auto& c) { return c->name() == shortName; });
  auto left = [&] { return (*host)->ListNames().size(); };
  // Removal follows the bus's signal, so the count is polled until exactly one entry is gone.
  ASSERT_TRUE(eventually([&] { return left() == 29u; }));
  auto listed = (*host)->ListNames();
  // The removed entry must be the short name's own, which means every longer name that starts with
  // it kept its item.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), shortName + "@/I"), 0);
  EXPECT_EQ(listed.size(), 29u);
}

// At debug level every signal the host receives is traced, whether the watcher sent it or the bus
// did.
TEST_F(Watcher, SignalTraceLogsEverySignalAtDebug) {
  RawClient item(world().bus.address());
  call(item, "RegisterStatusNotifierItem", g_variant_new("(s)", "/T"));
  // Polled, because the trace line is written only when the signal arrives.
  EXPECT_TRUE(eventually([&] {
    return world().sniLog->has("[DBus事件] 名称：org.kde.StatusNotifierWatcher.StatusNotifierItemRegistered，路径：/StatusNotifierWatcher，参数：[" +
                               item.name() + "@/T]");
  }));
  // NameOwnerChanged carries (name, old owner, new owner). For the new client these are (unique,
  // "", unique), and joining them with single spaces gives the double space.
  EXPECT_TRUE(world().sniLog->has("[DBus事件] 名称：org.freedesktop.DBus.NameOwnerChanged，路径：/org/freedesktop/DBus，参数：[" +
                                  item.name() + "  " + item.name() + "]"));
}

// Many clients register many items at once and leave: the watcher stays
// consistent with the bus, and its signals, replayed in order, give its set.
TEST_F(Watcher, ThousandsOfItemsComeAndGo) {
  // 8 clients × 300 paths = 2400 registrations, each with a distinct sname "unique@/item/i".
  constexpr int kClients = 8;
  constexpr int kItems = 300;
  std::vector<std::thread> threads;
  // Atomic because all the threads increment it at once.
  std::atomic<int> failures{0};
  for (int t = 0; t < kClients; ++t) {
    // Each thread makes its own RawClient, and t is captured by value.
    threads.emplace_back([&, t] {
      RawClient c(world().bus.address());
      for (int i = 0; i < kItems; ++i) {
        const std::string path = "/item/" + std::to_string(i);
        if (!c.call(kName, kPath, kIface, "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str())).ok())
          ++failures;
      }
    });  // each client leaves the bus as its thread ends
  }
  // After the joins every client has left the bus.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);

  // Polls for up to 60s; on failure the message shows how many items are left.
  ASSERT_TRUE(eventually([&] { return items().empty(); }, 60s)) << items().size();
  // Replaying the announcements in order gives the same, empty set.
  std::multiset<std::string> live;
  RawSignal s;
  int registered = 0, unregistered = 0;
  // An empty member matches any signal; the loop ends after 500ms without one. Signals of other
  // members, such as the host announcement from SetUp, are skipped.
  while (observer.waitSignal(s, "", 500ms)) {
    if (s.member == "StatusNotifierItemRegistered") {
      ++registered;
      live.insert(*bus::asString(bus::child(s.body, 0)));
    } else if (s.member == "StatusNotifierItemUnregistered") {
      ++unregistered;
      auto it = live.find(*bus::asString(bus::child(s.body, 0)));
      // Stops at an Unregistered signal that was not preceded by a Registered signal for the same
      // sname.
      ASSERT_NE(it, live.end()) << "unregistered before registered";
      live.erase(it);
    }
  }
  // 2400 of each, so no item was announced twice or left out.
  EXPECT_EQ(registered, kClients * kItems);
  EXPECT_EQ(unregistered, kClients * kItems);
  EXPECT_TRUE(live.empty());
}

}  // namespace
}  // namespace zel::testing
