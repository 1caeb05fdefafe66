// Start-up of the built agent with its tray side: the watcher on the session bus
// before the IBus side, and the end of the process when the watcher cannot be set up.
#include <gtest/gtest.h>

#include "../bus/rawbus.h"
#include "support/harness.h"

namespace zel::testing {
namespace {

std::string ownerOf(RawClient& c, const char* name) {
  auto r = c.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                  g_variant_new("(s)", name));
  return r.ok() ? *bus::asString(bus::child(r.body, 0)) : "";
}

TEST(TrayStartup, ServesTheWatcherOnTheSessionBus) {
  PlatformTree tree;
  DBusDaemon bus;
  Agent agent({.tree = &tree, .busAddress = bus.address()});
  RawClient client(bus.address());
  const std::string watcher = ownerOf(client, "org.kde.StatusNotifierWatcher");
  EXPECT_FALSE(watcher.empty());
  // The IBus side has a connection of its own.
  const std::string ibus = ownerOf(client, "org.freedesktop.IBus");
  EXPECT_FALSE(ibus.empty());
  EXPECT_NE(watcher, ibus);

  auto r = client.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                       "RegisterStatusNotifierItem", g_variant_new("(s)", "/StatusNotifierItem"));
  ASSERT_TRUE(r.ok()) << r.errorText;
  auto items = client.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
  EXPECT_EQ(items.body.print(), "(<['" + client.name() + "@/StatusNotifierItem']>,)");
  EXPECT_TRUE(agent.running());
}

TEST(TrayStartup, EndsWithStatusOneWhenTheWatcherNameIsTaken) {
  PlatformTree tree, second;
  DBusDaemon bus;
  struct Case {
    const char* what;
    bool byAnotherAgent;
  } cases[] = {{"a client holds the name", false}, {"a first agent runs", true}};
  for (const auto& c : cases) {
    DBusDaemon own;
    const std::string address = c.byAnotherAgent ? bus.address() : own.address();
    RawClient holder(address);
    std::unique_ptr<Agent> first;
    if (c.byAnotherAgent) {
      first = std::make_unique<Agent>(Agent::Options{.tree = &tree, .busAddress = address});
    } else {
      auto r = holder.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
      ASSERT_TRUE(r.ok());
    }
    Agent agent({.tree = &second, .busAddress = address, .waitReady = false});
    EXPECT_EQ(agent.waitExit(std::chrono::seconds(30)), 1) << c.what << "\n" << agent.log();
    const std::string log = agent.log();
    // The watcher's own error first, then the line on "main".
    const auto sniLine = log.find("[sni]");
    const auto mainLine = log.find("[main]");
    ASSERT_NE(sniLine, std::string::npos) << log;
    ASSERT_NE(mainLine, std::string::npos) << log;
    EXPECT_LT(sniLine, mainLine);
    EXPECT_NE(log.find("StatusNotifierWatcher set-up failed: 服务名被占用"), std::string::npos) << log;
    EXPECT_NE(log.find("SNI host startup failed: 服务名被占用"), std::string::npos) << log;
    // Nothing of the IBus side was started.
    EXPECT_FALSE(exists(second.home() + "/.config/ibus")) << c.what;
    if (first) {
      EXPECT_TRUE(first->running()) << c.what;
    }
  }
}

}  // namespace
}  // namespace zel::testing
