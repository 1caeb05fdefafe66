// The connection against a real dbus-daemon: bus-daemon calls with their raw
// reply codes, remote calls and their errors, closing.
#include "common.h"

namespace zel::testing {
namespace {

using bus::Variant;

TEST(Connection, RegistersAndSeesTheBus) {
  auto a = openConn();
  auto b = openConn();
  EXPECT_EQ(a->uniqueName().substr(0, 1), ":");
  EXPECT_NE(a->uniqueName(), b->uniqueName());
  auto idA = a->getId();
  auto idB = b->getId();
  ASSERT_TRUE(idA) << idA.error().text();
  EXPECT_EQ(idA->size(), 32u);
  EXPECT_EQ(*idA, *idB);
}

TEST(Connection, NameOwnershipRawReplyCodes) {
  auto a = openConn();
  auto b = openConn();
  const std::string name = "org.zel.test.Owned";

  auto none = a->getNameOwner(name);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().name, bus::errors::NameHasNoOwner);
  EXPECT_FALSE(none.error().message.empty());

  struct Step {
    bus::Connection* who;
    std::uint32_t flags;
    std::uint32_t want;
  } steps[] = {
      {a.get(), 4, 1},  // primary owner
      {a.get(), 4, 4},  // already the owner
      {b.get(), 4, 3},  // exists, do-not-queue
      {b.get(), 0, 2},  // queued behind a
  };
  for (const auto& s : steps) {
    auto r = s.who->requestName(name, s.flags);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, s.want) << "flags " << s.flags;
  }
  EXPECT_EQ(*a->getNameOwner(name), a->uniqueName());
  EXPECT_EQ(*a->releaseName(name), 1u);  // released; b was queued and now owns it
  EXPECT_EQ(*b->getNameOwner(name), b->uniqueName());
  EXPECT_EQ(*a->releaseName(name), 3u);  // not the owner
  EXPECT_EQ(*a->releaseName("org.zel.test.Nobody"), 2u);  // non-existent
}

TEST(Connection, BadInputIsAnErrorNotACrash) {
  auto a = openConn();
  struct Case {
    const char* what;
    std::string dest, path, iface, member;
  } cases[] = {
      {"bad destination", "no such..name", "/x", "org.x", "M"},
      {"bad path", "org.freedesktop.DBus", "x//y", "org.x", "M"},
      {"bad interface", "org.freedesktop.DBus", "/x", "no", "M"},
      {"bad member", "org.freedesktop.DBus", "/x", "org.x", "1M"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(a->call(c.dest, c.path, c.iface, c.member, Variant())) << c.what;
    EXPECT_FALSE(a->emit(c.path, c.iface, c.member, Variant(), c.dest)) << c.what;
  }
  EXPECT_FALSE(a->requestName("not a name", 4));
  EXPECT_FALSE(a->getNameOwner(""));
  EXPECT_FALSE(a->addMatch("type='signal"));  // the bus refuses a malformed rule
  EXPECT_FALSE(a->emit("/x", "org.x", "S", bus::string("not a tuple")));
  EXPECT_FALSE(a->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                       Variant(), "not a type"));
}

TEST(Connection, RemoteErrorsKeepTheirNames) {
  auto a = openConn();
  auto r = a->call("org.zel.test.NotThere", "/", "org.x", "M", Variant());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().name, "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_EQ(r.error().message.find("GDBus.Error"), std::string::npos);  // the prefix is stripped

  // A reply of another shape than asked for is an error too.
  auto shape = a->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                       Variant(), "(u)");
  EXPECT_FALSE(shape);
}

TEST(Connection, CloseEndsSubscriptionsAndCalls) {
  auto a = openConn();
  auto sub = a->subscribe();
  EXPECT_FALSE(a->closed());
  a->close();
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(endsAfterPending(sub));
  EXPECT_FALSE(a->getId());
  EXPECT_FALSE(a->emit("/x", "org.x", "S", Variant()));
  auto late = a->subscribe();
  EXPECT_TRUE(late.closed());
  a->close();  // twice is fine
}

TEST(Connection, BusGoingAwayClosesTheConnection) {
  auto bus = std::make_unique<DBusDaemon>();
  auto a = openConn(bus->address());
  auto sub = a->subscribe();
  bus.reset();  // the daemon ends
  // The reader learns it from the closed notice.
  EXPECT_TRUE(endsAfterPending(sub));
  EXPECT_TRUE(a->closed());
}

TEST(Connection, OpenFailsCleanly) {
  auto r = bus::Connection::open("unix:path=/nonexistent/zel-bus");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_FALSE(bus::Connection::open("not an address"));
}

}  // namespace
}  // namespace zel::testing
