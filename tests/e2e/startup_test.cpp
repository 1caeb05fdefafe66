// The built agent as a process: serving, exit statuses, log output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/harness.h"

namespace zel::testing {
namespace {

TEST(Agent, AnswersUnknownPathsWithTheExact404) {
  PlatformTree tree;
  DBusDaemon bus;
  Agent agent({.tree = &tree, .busAddress = bus.address()});
  auto r = get(agent.url("/nothing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(get(agent.url("/app/list/")).status, 404);
  EXPECT_TRUE(agent.running());
}

TEST(Agent, ExitsZeroQuietlyWhenThePortIsTaken) {
  // Hold the port the agent will be told to use.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  PlatformTree tree;
  DBusDaemon bus;
  Agent agent({.tree = &tree,
               .busAddress = bus.address(),
               .env = {{"ZEL_HTTP_ADDR", addr}},
               .waitReady = false});
  EXPECT_EQ(agent.waitExit(std::chrono::seconds(20)), 0) << agent.log();
  EXPECT_EQ(agent.log().find("[main]"), std::string::npos) << agent.log();
  ::close(fd);
}

}  // namespace
}  // namespace zel::testing
