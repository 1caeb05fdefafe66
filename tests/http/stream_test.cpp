// Streams driven by the server's loop: a source fed from another thread, the way
// bus signals feed the tray streams from GDBus's worker thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "http/reply.h"
#include "http/stream.h"
#include "support/inproc.h"

namespace zel::http {
namespace {

using namespace std::chrono_literals;
using zel::testing::InProcessServer;
using zel::testing::RawStream;

// A queue of records pushed from any thread.
struct Queue {
  std::mutex m;
  std::deque<std::string> items;
  bool closed = false;
  bool started = false, stopped = false;
  StreamWaker waker;

  void push(std::string s) {
    StreamWaker w;
    {
      std::lock_guard lk(m);
      items.push_back(std::move(s));
      w = waker;
    }
    w.wake();
  }
  void close() {
    StreamWaker w;
    {
      std::lock_guard lk(m);
      closed = true;
      w = waker;
    }
    w.wake();
  }
  bool isStopped() {
    std::lock_guard lk(m);
    return stopped;
  }
};

class QueueSource : public StreamSource {
 public:
  explicit QueueSource(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  void start(StreamWaker w) override {
    std::lock_guard lk(q_->m);
    q_->waker = w;
    q_->started = true;
  }
  Pull pull(std::string& rec) override {
    std::lock_guard lk(q_->m);
    if (q_->items.empty()) return q_->closed ? Pull::End : Pull::Idle;
    rec = std::move(q_->items.front());
    q_->items.pop_front();
    return Pull::Record;
  }
  void stop() override {
    std::lock_guard lk(q_->m);
    q_->stopped = true;
  }

 private:
  std::shared_ptr<Queue> q_;
};

// The queues the route made, by the id the request named.
class Queues {
 public:
  std::shared_ptr<Queue> make(const std::string& id) {
    auto q = std::make_shared<Queue>();
    std::lock_guard lk(m_);
    map_[id] = q;
    cv_.notify_all();
    return q;
  }
  // The queue of a stream once its source started.
  std::shared_ptr<Queue> started(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::shared_ptr<Queue> q;
      {
        std::unique_lock lk(m_);
        cv_.wait_until(lk, deadline, [&] { return map_.count(id) != 0; });
        if (map_.count(id)) q = map_[id];
      }
      if (!q) return nullptr;
      {
        std::lock_guard lk(q->m);
        if (q->started) return q;
      }
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Queue>> map_;
};

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Streams : public ::testing::Test {
 protected:
  Streams() {
    auto r = std::make_shared<Routes>();
    r->add("/queue", [this](Request& req, Response& res) {
      if (req.param("untyped").empty()) res.setHeader("Content-Type", "text/plain");
      res.stream(std::make_shared<QueueSource>(queues.make(req.param("id"))));
    });
    r->add("/echo", [](Request& req, Response& res) { sendText(res, 200, "echo " + req.param("a")); });
    server = std::make_unique<InProcessServer>(r);
  }
  std::string stream(const std::string& id, const char* version = "HTTP/1.1") {
    return RawStream::get("/queue?id=" + id, version);
  }

  Queues queues;
  std::unique_ptr<InProcessServer> server;
};

TEST_F(Streams, RecordsGoOutWithTheHeadOneChunkEachAndAnEndFinishesTheReply) {
  RawStream s(server->port(), stream("a"));
  auto q = queues.started("a");
  ASSERT_TRUE(q);
  EXPECT_EQ(s.drain(200ms), "");  // not even the status line

  q->push("one\n");
  ASSERT_TRUE(s.waitFor("one\n\r\n"));
  EXPECT_EQ(s.head(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked");
  EXPECT_EQ(s.body(), "4\r\none\n\r\n");

  q->push("two\n");
  q->push("three\n");
  ASSERT_TRUE(s.waitFor("three\n\r\n"));
  EXPECT_EQ(s.chunks(), (std::vector<std::string>{"one\n", "two\n", "three\n"}));

  q->close();
  ASSERT_TRUE(s.waitFor("0\r\n\r\n"));
  EXPECT_TRUE(s.body().ends_with("three\n\r\n0\r\n\r\n")) << s.body();
  EXPECT_TRUE(eventually([&] { return q->isStopped(); }));

  // The connection carries the next request.
  const std::string next = "GET /echo?a=again HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(s.fd(), next.data(), next.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(s.waitFor("echo again"));
}

TEST_F(Streams, OtherFormsOfTheHead) {
  // HTTP/1.0: no chunk framing; the end of the stream is the end of the connection.
  RawStream old(server->port(), stream("http10", "HTTP/1.0"));
  auto q = queues.started("http10");
  ASSERT_TRUE(q);
  q->push("x\n");
  ASSERT_TRUE(old.waitFor("x\n"));
  EXPECT_EQ(old.head(), "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: close");
  q->close();
  EXPECT_TRUE(old.waitClosed());
  EXPECT_EQ(old.body(), "x\n");

  // Without a Content-Type the first record is sniffed.
  RawStream untyped(server->port(), RawStream::get("/queue?id=sniffed&untyped=1"));
  auto u = queues.started("sniffed");
  ASSERT_TRUE(u);
  u->push("{\"a\":1}\n");
  ASSERT_TRUE(untyped.waitFor("}\n\r\n"));
  EXPECT_NE(untyped.head().find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << untyped.head();

  // A source that ends before its first record gives an empty reply.
  RawStream empty(server->port(), stream("empty"));
  auto e = queues.started("empty");
  ASSERT_TRUE(e);
  e->close();
  ASSERT_TRUE(empty.waitFor("\r\n\r\n"));
  EXPECT_EQ(empty.head(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0");
}

TEST_F(Streams, DepartureIsNoticedAtOnceAndTheSourceIsTold) {
  std::vector<std::unique_ptr<RawStream>> clients;
  std::vector<std::shared_ptr<Queue>> qs;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawStream>(server->port(), stream("gone" + std::to_string(i))));
    qs.push_back(queues.started("gone" + std::to_string(i)));
    ASSERT_TRUE(qs.back());
  }
  for (int i = 0; i < 20; i += 2) qs[i]->push("seen\n");  // half of them have sent their head
  for (int i = 0; i < 20; i += 2) ASSERT_TRUE(clients[i]->waitFor("seen\n"));
  for (auto& q : qs) EXPECT_FALSE(q->isStopped());

  clients.clear();  // every client goes away, nothing more is written to them
  for (auto& q : qs) EXPECT_TRUE(eventually([&] { return q->isStopped(); }));
  for (auto& q : qs) q->push("late\n");  // waking an ended stream does nothing
  EXPECT_EQ(zel::testing::get(server->url("/echo?a=1")).body, "echo 1");
}

TEST_F(Streams, IdleStreamsHoldNoThreadAndAreWokenFromAnyThread) {
  ASSERT_EQ(zel::testing::get(server->url("/echo")).status, 200);
  const int before = zel::testing::threadCount();
  constexpr int kStreams = 200;
  std::vector<std::unique_ptr<RawStream>> clients;
  std::vector<std::shared_ptr<Queue>> qs;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<RawStream>(server->port(), stream("idle" + std::to_string(i))));
    qs.push_back(queues.started("idle" + std::to_string(i)));
    ASSERT_TRUE(qs.back());
  }
  // A thread per stream would show as 200 more. Handler threads started for the
  // burst of requests end after a short idle time while the streams stay open.
  EXPECT_TRUE(eventually([&] { return zel::testing::threadCount() <= before; }));

  std::thread feeder([&] {
    for (auto& q : qs) q->push("tick\n");
  });
  feeder.join();
  for (auto& c : clients) EXPECT_EQ(c->waitLines(1), std::vector<std::string>{"tick"});

  // Many wakes from another thread while the loop writes: nothing lost, nothing reordered.
  std::thread burst([&] {
    for (int i = 0; i < 2000; ++i) qs[0]->push(std::to_string(i) + "\n");
  });
  burst.join();
  auto lines = clients[0]->waitLines(2001);
  ASSERT_EQ(lines.size(), 2001u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(lines[i + 1], std::to_string(i));

  clients.clear();
  for (auto& q : qs) EXPECT_TRUE(eventually([&] { return q->isStopped(); }));
}

TEST_F(Streams, StoppingTheServerEndsStreamsAndTellsTheirSources) {
  RawStream s(server->port(), stream("stop"));
  auto q = queues.started("stop");
  ASSERT_TRUE(q);
  q->push("before\n");
  ASSERT_TRUE(s.waitFor("before\n"));
  server->stop();  // returns once every connection is closed
  EXPECT_TRUE(q->isStopped());
  EXPECT_TRUE(s.waitClosed());
}

}  // namespace
}  // namespace zel::http
