// The built agent as a process: serving, exit statuses, log output.
#include <gtest/gtest.h>

#include "support/harness.h"

namespace zel::testing {
namespace {

TEST(Agent, AnswersUnknownPathsWithTheExact404) {
  PlatformTree tree;
  DBusDaemon bus;
  // Agent runs the built program against the harness's platform tree and a private bus, and waits
  // until it is ready.
  Agent agent({.tree = &tree, .busAddress = bus.address()});
  auto r = get(agent.url("/nothing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  // A trailing slash is not forgiven: the path must match exactly.
  EXPECT_EQ(get(agent.url("/app/list/")).status, 404);
  EXPECT_TRUE(agent.running());
}

TEST(Agent, ExitsZeroQuietlyWhenThePortIsTaken) {
  HeldPort held;
  PlatformTree tree;
  DBusDaemon bus;
  // The agent cannot bind the address HeldPort keeps, so it never becomes ready and the test does
  // not wait for that.
  Agent agent({.tree = &tree,
               .busAddress = bus.address(),
               .env = {{"ZEL_HTTP_ADDR", held.addr()}},
               .waitReady = false});
  EXPECT_EQ(agent.waitExit(std::chrono::seconds(20)), 0) << agent.log();
  // Quiet here means no log line tagged [main].
  EXPECT_EQ(agent.log().find("[main]"), std::string::npos) << agent.log();
}

}  // namespace
}  // namespace zel::testing
