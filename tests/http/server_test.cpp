// The HTTP frame on real sockets: a test route table served in-process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/reply.h"
#include "http/server.h"
#include "support/harness.h"

namespace zel::http {
namespace {

using namespace std::chrono_literals;
using zel::testing::connectTo;
using zel::testing::rawExchange;
using zel::testing::readUntil;

// The /stream and /idle handlers bump these counters when their loops end. Tests read them from
// another thread and poll until the count moves past the value taken before the client closed.
std::atomic<int> streamsEnded{0};
std::atomic<int> idleCancelled{0};

// Each route exercises one behaviour of the frame. /echo reports query values; /body reads the
// body only when asked, with an optional cap from ?limit; /stream writes numbered lines; /idle
// writes nothing until the client leaves; /relay writes n pieces of 100 bytes; /throw raises an
// exception that the frame must answer.
Routes testRoutes() {
  Routes r;
  r.add("/echo", [](Request& req, Response& res) {
    nlohmann::ordered_json j;
    j["method"] = req.method();
    j["a"] = req.param("a");
    j["all"] = req.params("a");
    j["remote_ok"] = !req.remote().empty();
    sendJSON(res, 200, j);
  });
  r.add("/text", [](Request&, Response& res) { sendText(res, 400, "missing name"); });
  r.add("/only-get", [](Request& req, Response& res) {
    if (!checkMethod(req, res, {"GET"})) return;
    sendEmpty(res, 200);
  });
  r.add("/body", [](Request& req, Response& res) {
    auto limit = req.param("limit");
    if (!limit.empty()) req.limitBody(std::stoull(limit));
    auto all = req.readAll(1ull << 30);
    if (!all) return sendText(res, 400, all.error());
    sendText(res, 200, "got " + std::to_string(all->size()));
  });
  r.add("/refuse", [](Request&, Response& res) { sendText(res, 409, "refused"); });
  r.add("/stream", [](Request& req, Response& res) {
    res.setHeader("Content-Type", "text/plain");
    int n = std::stoi(req.param("n").empty() ? "1000000" : req.param("n"));
    for (int i = 0; i < n; ++i) {
      // waitCancelled paces the output at about one line per 20 ms and ends the loop once the
      // client disconnects. The default n of one million makes the stream effectively endless.
      if (res.waitCancelled(20ms)) break;
      res.write(std::to_string(i) + "\n");
    }
    streamsEnded++;
  });
  r.add("/idle", [](Request&, Response& res) {
    res.setHeader("Content-Type", "text/plain");
    while (!res.waitCancelled(50ms)) {
    }
    idleCancelled++;
  });
  r.add("/relay", [](Request& req, Response& res) {
    int n = std::stoi(req.param("n"));
    std::string chunk(100, 'x');
    for (int i = 0; i < n; ++i) res.write(chunk);
  });
  r.add("/png", [](Request&, Response& res) { res.send(200, std::string("\x89PNG\r\n\x1a\n", 8) + "rest"); });
  r.add("/throw", [](Request&, Response&) -> void { throw std::runtime_error("boom"); });
  return r;
}

// One server serves the whole suite. Listening on port 0 lets the system choose a free port, which
// is read back into port_, and run() blocks on its own thread.
class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new zel::http::Server(std::make_shared<Routes>(testRoutes()));
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    port_ = server_->port();
    runner_ = new std::thread([] { server_->run(); });
  }
  // stop() comes before join() because run() returns only once the server is stopped, so joining
  // first would hang teardown.
  static void TearDownTestSuite() {
    server_->stop();
    runner_->join();
    delete runner_;
    delete server_;
  }
  static std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  static inline int port_ = 0;
  static inline zel::http::Server* server_ = nullptr;
  static inline std::thread* runner_ = nullptr;
};

// Counts the entries of /proc/self/fd, skipping . and .. . The count includes the descriptor that
// opendir holds, but that descriptor is in every count, so before-and-after comparisons stay even.
int countFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

int countThreads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST_F(Server, UnknownAndUncleanPaths) {
  auto nf = zel::testing::get(url("/nothing"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");

  EXPECT_EQ(zel::testing::get(url("/echo/")).status, 404);  // no trailing-slash variant

  struct Case {
    std::string target, location;
  } cases[] = {
      {"//echo?a=1&a=2", "/echo?a=1&a=2"},
      {"/x/../echo", "/echo"},
      {"/./echo", "/echo"},
      {"/a//b/", "/a/b/"},
  };
  // A path with doubled slashes or dot segments gets a 301 to the cleaned path. The query is
  // carried over and a trailing slash is kept, so /a//b/ becomes /a/b/. A POST is redirected the
  // same way.
  for (auto& c : cases) {
    auto r = rawExchange(port_, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << r;
  }
  auto viaPost = rawExchange(port_, "POST //echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(viaPost.rfind("HTTP/1.1 301", 0), 0u);
}

TEST_F(Server, QueryAndJsonConventions) {
  auto r = zel::testing::get(url("/echo?a=%3Cb%3E&a=second&junk=%zz"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"method\":\"GET\",\"a\":\"\\u003cb\\u003e\",\"all\":[\"\\u003cb\\u003e\",\"second\"],"
            "\"remote_ok\":true}\n");

  auto t = zel::testing::get(url("/text"));
  EXPECT_EQ(t.status, 400);
  EXPECT_EQ(t.body, "missing name");
  EXPECT_EQ(t.header("content-type"), "text/plain; charset=utf-8");
  // 12 is the byte length of "missing name".
  EXPECT_EQ(t.header("content-length"), "12");

  auto png = zel::testing::get(url("/png"));
  EXPECT_EQ(png.header("content-type"), "image/png");

  // HEAD is not treated as GET: a route that allows only GET answers HEAD with 405. The PUT reply
  // has neither a body nor a Content-Type.
  auto head = zel::testing::http("HEAD", url("/only-get"));
  EXPECT_EQ(head.status, 405);
  auto put = zel::testing::http("PUT", url("/only-get"));
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "");
  EXPECT_FALSE(put.has("content-type"));
}

TEST_F(Server, KeepAliveAndHttp10) {
  // Two pipelined requests on one connection. The first has no Connection header, so HTTP/1.1
  // keeps the connection open and both requests are answered.
  auto two = rawExchange(port_,
                         "GET /echo?a=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /echo?a=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("\"a\":\"1\""), std::string::npos);
  EXPECT_NE(two.find("\"a\":\"2\""), std::string::npos);

  // HTTP/1.0 closes after the reply unless asked to keep the connection.
  auto once = rawExchange(port_, "GET /echo?a=1 HTTP/1.0\r\n\r\nGET /echo?a=2 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(once.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << once;
  EXPECT_EQ(once.find("\"a\":\"2\""), std::string::npos);
  auto kept = rawExchange(port_,
                          "GET /echo?a=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                          "GET /echo?a=2 HTTP/1.0\r\n\r\n");
  EXPECT_NE(kept.find("\"a\":\"2\""), std::string::npos) << kept;

  // A stream to an HTTP/1.0 client is sent without chunk framing.
  auto s10 = rawExchange(port_, "GET /stream?n=2 HTTP/1.0\r\n\r\n");
  EXPECT_NE(s10.find("\r\n\r\n0\n1\n"), std::string::npos) << s10;
}

TEST_F(Server, BodiesAreReadOnlyOnDemand) {
  // 100000 bytes are read in full when no limit is set. With limit=10, an 11-byte body fails the
  // read and the handler answers with the error text, while exactly 10 bytes pass.
  EXPECT_EQ(zel::testing::post(url("/body"), std::string(100000, 'b')).body, "got 100000");
  auto big = zel::testing::post(url("/body?limit=10"), std::string(11, 'b'));
  EXPECT_EQ(big.body, "http: request body too large");
  EXPECT_EQ(zel::testing::post(url("/body?limit=10"), std::string(10, 'b')).body, "got 10");

  auto chunked = rawExchange(port_,
                             "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("got 5"), std::string::npos) << chunked;

  // 100 Continue is sent only when the handler reads.
  int fd = connectTo(port_);
  std::string hdr = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
  ::send(fd, hdr.data(), hdr.size(), 0);
  EXPECT_EQ(readUntil(fd, "\r\n\r\n", 2s), "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(fd, "abcd", 4, 0);
  EXPECT_NE(readUntil(fd, "got 4", 2s).find("got 4"), std::string::npos);
  ::close(fd);

  // A refusal goes out at once and the connection closes: the body is never read.
  fd = connectTo(port_);
  // A Content-Length of 4294967296 is far beyond any read. Because /refuse never reads, no 100
  // Continue goes out, and readUntil collects whatever arrives before the close or the 3 s run
  // out.
  hdr = "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967296\r\nExpect: 100-continue\r\n\r\n";
  ::send(fd, hdr.data(), hdr.size(), 0);
  auto refused = readUntil(fd, "never", 3s);
  EXPECT_EQ(refused.rfind("HTTP/1.1 409 Conflict\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos);
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos);
  ::close(fd);

  // A body that stops early is an error for the handler, not a crash.
  auto cut = rawExchange(port_, "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort", 500ms);
  EXPECT_EQ(cut, "");
}

TEST_F(Server, StreamsFlushPerRecordAndEndWithTheClient) {
  int fd = connectTo(port_);
  std::string req = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  auto got = readUntil(fd, "2\n\r\n", 3s);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(got.find("\r\n\r\n2\r\n0\n\r\n2\r\n1\n\r\n"), std::string::npos) << got;
  int before = streamsEnded;
  ::close(fd);
  // Polls for up to 2 s (100 × 20 ms) while the handler sees the close and leaves its loop.
  for (int i = 0; i < 100 && streamsEnded == before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(streamsEnded, before + 1);
}

TEST_F(Server, IdleStreamSendsNothingAndNoticesDeparture) {
  int fd = connectTo(port_);
  std::string req = "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  // The head is held back until the first write, so a silent handler sends nothing at all.
  EXPECT_EQ(readUntil(fd, "HTTP", 300ms), "");  // not even the status line
  int before = idleCancelled;
  ::close(fd);
  for (int i = 0; i < 100 && idleCancelled == before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(idleCancelled, before + 1);
}

TEST_F(Server, RelayedBodiesAreSniffedAndFramedBySize) {
  // Three writes of 100 bytes are framed with a Content-Length of 300, while 100 writes, 10000
  // bytes in all, are chunked. Both replies are sniffed as plain text because the handler sets no
  // Content-Type.
  auto small = zel::testing::get(url("/relay?n=3"));
  EXPECT_EQ(small.body, std::string(300, 'x'));
  EXPECT_EQ(small.header("content-length"), "300");
  EXPECT_EQ(small.header("content-type"), "text/plain; charset=utf-8");

  auto large = zel::testing::get(url("/relay?n=100"));
  EXPECT_EQ(large.body.size(), 10000u);
  EXPECT_EQ(large.header("transfer-encoding"), "chunked");
  EXPECT_EQ(large.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(Server, FailingHandlerAnswers500AndServingGoesOn) {
  auto r = zel::testing::get(url("/throw"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(zel::testing::get(url("/echo")).status, 200);
}

TEST_F(Server, BadInputGetsAnAnswerOrACleanClose) {
  auto garbage = rawExchange(port_, "THIS IS NOT HTTP\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << garbage;

  auto badEscape = rawExchange(port_, "GET /ec%zzho HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(badEscape.rfind("HTTP/1.1 400", 0), 0u) << badEscape;

  // A decoded path is what routes match.
  auto escaped = rawExchange(port_, "GET /%65cho HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(escaped.rfind("HTTP/1.1 200", 0), 0u) << escaped;

  // A 500000-byte request line is still accepted and answered.
  std::string hugeQuery = "GET /echo?a=" + std::string(500000, 'q') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto huge = rawExchange(port_, hugeQuery);
  EXPECT_EQ(huge.rfind("HTTP/1.1 200", 0), 0u);

  // 2 << 20 is 2097152 bytes of a header line that never ends. The reply is 431 rather than an
  // endless read.
  std::string endless = "GET /echo HTTP/1.1\r\nX-Long: " + std::string(2 << 20, 'h');
  auto tooLong = rawExchange(port_, endless);
  EXPECT_EQ(tooLong.rfind("HTTP/1.1 431", 0), 0u) << tooLong.substr(0, 100);
}

// Handler threads of this process waiting in ppoll, which is how a handler
// thread waits for a connection's next request.
int handlersWaitingOnAConnection() {
  // A thread's comm file gives its name, and the first field of its syscall file gives the number
  // of the call it is blocked in. Only threads named zel-handler that sit in ppoll are counted.
  int n = 0;
  for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm"), call(t.path() / "syscall");
    std::string name;
    long nr = -1;
    std::getline(comm, name);
    call >> nr;
    n += name == "zel-handler" && nr == SYS_ppoll;
  }
  return n;
}

TEST_F(Server, AQuietKeepAliveConnectionHoldsNoThread) {
  int fd = connectTo(port_);
  const std::string req = "GET /echo?a=x HTTP/1.1\r\nHost: x\r\n\r\n";
  auto ask = [&] {
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return readUntil(fd, "\"a\":\"x\"", 5s).find("\"a\":\"x\"") != std::string::npos;
  };
  // A client asking request after request keeps its handler thread for a while...
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ask());
  // ...and once it is quiet, the open connection waits on the loop alone.
  int waiting = 1;
  // waiting starts at 1 so the loop runs at least once. It polls for up to 5 s (250 × 20 ms) until
  // every handler has left its ppoll wait. The final ask shows that the connection, now held by
  // the loop alone, still serves.
  for (int i = 0; i < 250 && waiting > 0; ++i) {
    std::this_thread::sleep_for(20ms);
    waiting = handlersWaitingOnAConnection();
  }
  EXPECT_EQ(waiting, 0);
  EXPECT_TRUE(ask());
  ::close(fd);
}

TEST_F(Server, VanishingClientsLeakNoThreadOrDescriptor) {
  // Connections are spread over the loops, each of which opens its descriptors
  // (epoll, eventfd, timerfd) with its first connection: use them all first.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(zel::testing::get(url("/echo")).status, 200);
  // Gives the warm-up connections time to close before the baseline counts are taken.
  std::this_thread::sleep_for(200ms);
  int fds = countFds(), threads = countThreads();
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(port_);
    // Four kinds of departure in turn: a cut-off head, a body 48 bytes short, a stream, and a
    // connection that sends nothing.
    const char* parts[] = {"GET /echo HTTP/1.1\r\nHo", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nab",
                           "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", ""};
    const char* p = parts[i % 4];
    ::send(fd, p, std::strlen(p), MSG_NOSIGNAL);
    ::close(fd);
  }
  // Connections close as soon as the client's close is seen; handler threads
  // started for the burst end after a short idle time.
  for (int i = 0; i < 500 && (countThreads() > threads || countFds() > fds); ++i) std::this_thread::sleep_for(20ms);
  // After up to 10 s of polling (500 × 20 ms), the counts may end below the baseline but not above
  // it.
  EXPECT_LE(countThreads(), threads);
  EXPECT_LE(countFds(), fds);
  EXPECT_EQ(zel::testing::get(url("/echo")).status, 200);
}

}  // namespace
}  // namespace zel::http
