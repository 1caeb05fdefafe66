// The frame's limits and framing on real sockets: request heads of any shape
// within the limit, heads that arrive a byte at a time, and the size rule that
// chooses between a Content-Length and chunked framing.
#include <gtest/gtest.h>

#include "http/reply.h"
#include "support/inproc.h"

namespace zel::http {
namespace {

using namespace std::chrono_literals;
using zel::testing::InProcessServer;
using zel::testing::RawStream;

std::shared_ptr<Routes> frameRoutes() {
  auto r = std::make_shared<Routes>();
  r->add("/sized", [](Request& req, Response& res) {
    const std::size_t n = std::stoul(req.param("n"));
    const std::string how = req.param("how");
    const std::string body(n, 'x');
    if (how == "write") {
      for (std::size_t at = 0; at < n; at += 100) res.write(std::string_view(body).substr(at, 100));
    } else if (how == "length") {
      res.setHeader("Content-Length", std::to_string(n));
      res.send(200, body);
    } else if (how == "json") {
      nlohmann::ordered_json j = nlohmann::ordered_json::array();
      for (std::size_t i = 0; i < n; ++i) j.push_back("app");
      sendJSON(res, 200, j);
    } else {
      res.send(200, body);
    }
  });
  r->add("/headers", [](Request& req, Response& res) { sendText(res, 200, std::to_string(req.header("X-Big").size())); });
  return r;
}

class Frame : public ::testing::Test {
 protected:
  InProcessServer server{frameRoutes()};
};

TEST_F(Frame, ShortRepliesCarryALengthLongOnesAreChunked) {
  struct Case {
    std::string target;
    bool chunked;
    std::size_t size;
  } cases[] = {
      {"/sized?how=send&n=0", false, 0},
      {"/sized?how=send&n=2048", false, 2048},
      {"/sized?how=send&n=2049", true, 2049},
      {"/sized?how=send&n=100000", true, 100000},
      {"/sized?how=write&n=2048", false, 2048},  // a handler that writes little and returns
      {"/sized?how=write&n=2049", true, 2049},
      {"/sized?how=length&n=100000", false, 100000},  // the handler's own length stands
      {"/sized?how=json&n=500", true, 3002},          // ["app",…] and a newline
  };
  for (const auto& c : cases) {
    RawStream s(server.port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(s.waitClosed()) << c.target;
    const std::string head = s.head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << c.target;
    if (c.chunked) {
      EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked"), std::string::npos) << c.target << "\n" << head;
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << c.target;
      auto chunks = s.chunks();
      ASSERT_FALSE(chunks.empty()) << c.target;
      EXPECT_EQ(chunks.back(), "") << c.target;  // the last chunk ends the reply
      std::size_t total = 0;
      for (auto& ch : chunks) total += ch.size();
      EXPECT_EQ(total, c.size) << c.target;
    } else {
      EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.size)), std::string::npos) << c.target << "\n" << head;
      EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << c.target;
      EXPECT_EQ(s.body().size(), c.size) << c.target;
    }
  }

  // HEAD of a long reply: neither a length nor chunks, and no body.
  RawStream head(server.port(), "HEAD /sized?how=send&n=5000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(head.waitClosed());
  EXPECT_EQ(head.head().find("Content-Length"), std::string::npos) << head.head();
  EXPECT_EQ(head.head().find("Transfer-Encoding"), std::string::npos) << head.head();
  EXPECT_EQ(head.body(), "");

  // HTTP/1.0 has no chunks: a long reply ends with the connection.
  RawStream old(server.port(), "GET /sized?how=send&n=5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(old.waitClosed());
  EXPECT_NE(old.head().find("Connection: close"), std::string::npos) << old.head();
  EXPECT_EQ(old.body(), std::string(5000, 'x'));
}

TEST_F(Frame, AHeaderFieldOfAnySizeWithinTheLimitIsServed) {
  struct Case {
    std::size_t fieldSize;
    int fields;
    std::string status;
  } cases[] = {
      {70 * 1024, 1, "200"},        // over what a 16-bit field length can hold
      {900 * 1024, 1, "200"},
      {(1u << 20) + 8192, 1, "431"},
      {60 * 1024, 20, "431"},       // many fields, together over the limit
  };
  for (const auto& c : cases) {
    std::string req = "GET /headers HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < c.fields; ++i) req += (i ? "X-More" + std::to_string(i) : std::string("X-Big")) + ": " + std::string(c.fieldSize, 'h') + "\r\n";
    req += "Connection: close\r\n\r\n";
    auto got = zel::testing::rawExchange(server.port(), req, 10s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.fieldSize << " x" << c.fields << ": " << got.substr(0, 60);
    if (c.status == "200") {
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::to_string(c.fieldSize))) << got.substr(0, 200);
    }
  }
}

TEST_F(Frame, HeadsArrivingAByteAtATimeCostNoThread) {
  ASSERT_EQ(zel::testing::get(server.url("/headers")).status, 200);
  const int before = zel::testing::threadCount();
  const std::string req = "GET /headers HTTP/1.1\r\nHost: x\r\nX-Big: slow\r\nConnection: close\r\n\r\n";
  constexpr int kClients = 40;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(zel::testing::connectTo(server.port()));
  int most = 0;
  for (std::size_t at = 0; at + 1 < req.size(); ++at) {
    for (int fd : fds) ::send(fd, req.data() + at, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(2ms);
    most = std::max(most, zel::testing::threadCount());
  }
  EXPECT_LE(most, before);  // every unfinished head waits on the loop, not on a thread
  for (int fd : fds) ::send(fd, req.data() + req.size() - 1, 1, MSG_NOSIGNAL);
  for (int fd : fds) {
    auto got = zel::testing::readUntil(fd, "\r\n\r\n4", 10s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    ::close(fd);
  }
}

}  // namespace
}  // namespace zel::http
