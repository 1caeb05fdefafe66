// The route table's lifetime: the server owns a share of it, so a handler still
// running while the server stops (and after its builder let go) uses a live table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <latch>
#include <thread>

#include "http/reply.h"
#include "support/inproc.h"
#include "support/wait.h"

namespace zel::http {
namespace {

using zel::testing::InProcessServer;

TEST(RouteTable, OutlivesEveryHandlerWhileTheServerStops) {
  std::latch entered(1), release(1);
  std::weak_ptr<const Routes> table;
  testing::HttpReply reply;
  {
    auto routes = std::make_shared<Routes>();
    // The reply text lives in the handler, that is in the table: read only after
    // the stop has begun, it is gone if the table went with the builder's share.
    routes->add("/slow", [&, text = std::string(200, 'k')](Request&, Response& res) {
      entered.count_down();
      release.wait();
      sendText(res, 200, text);
    });
    table = routes;
    InProcessServer server(std::move(routes));
    std::thread client([&] { reply = testing::get(server.url("/slow")); });
    entered.wait();
    std::thread stopper([&] { server.stop(); });
    // The listener closes first: once nothing is accepted, the stop is under way.
    EXPECT_TRUE(testing::eventually([&] {
      const int fd = testing::connectTo(server.port());
      if (fd >= 0) ::close(fd);
      return fd < 0;
    }));
    EXPECT_FALSE(table.expired());
    release.count_down();
    stopper.join();
    client.join();
    EXPECT_FALSE(table.expired()) << "the server itself still holds it";
  }
  EXPECT_TRUE(table.expired()) << "and lets go of it when it is destroyed";
  // The handler ran to its end: the stop waited for it, and its reply went out
  // or the connection was closed under it, never a reply from a freed table.
  if (reply.error.empty()) {
    EXPECT_EQ(reply.body, std::string(200, 'k'));
  }
}

}  // namespace
}  // namespace zel::http
