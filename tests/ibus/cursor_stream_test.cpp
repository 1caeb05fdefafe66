// The cursor stream's shared tick, in-process against a stand-in engine whose
// cursor the test moves and whose lookups it counts.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api/ic.h"
#include "ibus/routes.h"
#include "support/inproc.h"

namespace zel::testing {
namespace {

using namespace std::chrono_literals;

class FakeIC : public api::InputContext {
 public:
  void CommitText(const std::string&) override {}
  api::Rect GetCursorRect() override {
    std::lock_guard lk(m_);
    return r_;
  }
  void set(std::int64_t x, std::int64_t y, std::int64_t h = 18) {
    std::lock_guard lk(m_);
    r_ = {x, y, 2, h};
  }

 private:
  std::mutex m_;
  api::Rect r_;
};

class FakeEngine : public api::IMEngine {
 public:
  std::shared_ptr<api::InputContext> FocusIC() override {
    ++lookups;
    std::lock_guard lk(m_);
    return focus_;
  }
  std::shared_ptr<api::InputContext> QueryIC(std::uint32_t) override { return nullptr; }
  void move(std::int64_t x, std::int64_t y, std::int64_t h = 18) {
    std::lock_guard lk(m_);
    if (!focus_) focus_ = std::make_shared<FakeIC>();
    focus_->set(x, y, h);
  }
  std::atomic<int> lookups{0};

 private:
  std::mutex m_;
  std::shared_ptr<FakeIC> focus_;
};

class CursorStreams : public ::testing::Test {
 protected:
  CursorStreams() {
    auto r = std::make_shared<http::Routes>();
    ibus::addRoutes(*r, engine);
    server = std::make_unique<InProcessServer>(r);
  }
  ~CursorStreams() override { server.reset(); }

  std::vector<std::unique_ptr<RawStream>> open(int n) {
    std::vector<std::unique_ptr<RawStream>> out;
    for (int i = 0; i < n; ++i)
      out.push_back(std::make_unique<RawStream>(server->port(), RawStream::get("/im/cursor_events")));
    return out;
  }
  // Lookups counted over a while.
  int lookupsDuring(std::chrono::milliseconds d) {
    const int before = engine.lookups;
    std::this_thread::sleep_for(d);
    return engine.lookups - before;
  }

  FakeEngine engine;
  std::unique_ptr<InProcessServer> server;
};

TEST_F(CursorStreams, OneTickServesEveryStreamWithExactFraming) {
  auto streams = open(50);
  EXPECT_EQ(streams[0]->drain(300ms), "");  // no context yet: not even the status line

  engine.move(10, 20);
  for (auto& s : streams) {
    ASSERT_TRUE(s->waitFor("10,20\n\r\n"));
    EXPECT_EQ(s->head(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked");
    EXPECT_EQ(s->body(), "6\r\n10,20\n\r\n");
  }
  engine.move(10, 20, 40);  // only the height: nothing
  engine.move(-5, 7);
  for (auto& s : streams) {
    ASSERT_TRUE(s->waitFor("-5,7\n\r\n"));
    EXPECT_EQ(s->body(), "6\r\n10,20\n\r\n5\r\n-5,7\n\r\n");
  }
  streams[0]->drain(200ms);  // nothing while nothing changes
  EXPECT_EQ(streams[0]->body(), "6\r\n10,20\n\r\n5\r\n-5,7\n\r\n");

  // A stream opened now starts from -1,-1 and gets the current position.
  RawStream late(server->port(), RawStream::get("/im/cursor_events"));
  EXPECT_EQ(late.waitLines(1), std::vector<std::string>{"-5,7"});
}

TEST_F(CursorStreams, TheTickRunsOnceForAllStreamsAndNotAtAllWithoutThem) {
  engine.move(1, 1);
  EXPECT_EQ(lookupsDuring(300ms), 0);  // no stream open: no tick

  auto streams = open(50);
  for (auto& s : streams) ASSERT_EQ(s->waitLines(1), std::vector<std::string>{"1,1"});
  // One lookup per 50 ms tick, whatever the number of streams (one each would be 50 per tick).
  EXPECT_LE(lookupsDuring(500ms), 14);

  streams.clear();
  int quiet = 0;
  for (int i = 0; i < 100 && quiet == 0; ++i) quiet = lookupsDuring(200ms) == 0;  // the streams' ends are seen
  EXPECT_EQ(quiet, 1);
  EXPECT_EQ(lookupsDuring(300ms), 0);
}

TEST_F(CursorStreams, AtMostOneLinePerTickAndTheLatestPositionWins) {
  engine.move(0, 0);
  RawStream s(server->port(), RawStream::get("/im/cursor_events"));
  ASSERT_EQ(s.waitLines(1), std::vector<std::string>{"0,0"});
  const auto start = std::chrono::steady_clock::now();
  int i = 0;
  for (; std::chrono::steady_clock::now() - start < 600ms; ++i) {
    engine.move(i, 2 * i);
    std::this_thread::sleep_for(2ms);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const std::string last = std::to_string(i - 1) + "," + std::to_string(2 * (i - 1));
  ASSERT_TRUE(s.waitFor(last + "\n\r\n"));
  const auto lines = s.lines();
  EXPECT_EQ(lines.back(), last);
  EXPECT_LE(static_cast<long>(lines.size()), elapsed.count() / 50 + 3) << i << " moves";
}

}  // namespace
}  // namespace zel::testing
