// The proxy cache on its own: what is stored, when, and under which key.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sni/cache.h"

namespace zel::testing {
namespace {

struct StubProxy : api::SNIProxy {
  explicit StubProxy(int n) : n(n) {}
  int n;
  void Active() override {}
  std::expected<std::string, std::string> IconData(const std::string&) override { return ""; }
  void MenuClicked(std::int32_t) override {}
  std::optional<std::vector<api::DBusEntry>> MenuLayout() override { return std::nullopt; }
  std::shared_ptr<api::TextQueue> Signal(api::Cancel) override { return nullptr; }
  std::string Title() override { return ""; }
  std::unique_ptr<api::Feed<std::string>> Watch() override { return nullptr; }
};

// Makes proxies numbered in the order asked; names beginning with "bad" fail.
// With hold set, each GetProxy waits until `hold` calls are waiting together.
struct StubEngine : api::SNIEngine {
  std::atomic<int> made{0};
  int hold = 0;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;

  void Events(api::Cancel, const std::function<void(const api::SNIEvent&)>&) override {}
  std::vector<std::string> ListNames() override { return {}; }
  std::unique_ptr<api::Feed<api::SNIEvent>> Subscribe() override { return nullptr; }
  std::expected<std::shared_ptr<api::SNIProxy>, std::string> GetProxy(const std::string& name) override {
    const int n = ++made;
    if (hold) {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return waiting >= hold; });
    }
    if (name.starts_with("bad")) return std::unexpected("no such item");
    return std::make_shared<StubProxy>(n);
  }
};

int number(const std::shared_ptr<api::SNIProxy>& p) { return p ? static_cast<StubProxy&>(*p).n : 0; }

TEST(SNICache, StoresSuccessesOnlyUnderTheRawKey) {
  StubEngine engine;
  sni::SNICache cache;
  EXPECT_EQ(number(sni::getSNICache(cache, engine, ":1.5")), 1);
  EXPECT_EQ(number(sni::getSNICache(cache, engine, ":1.5")), 1);
  EXPECT_EQ(number(sni::getSNICache(cache, engine, ":1.5@/StatusNotifierItem")), 2);
  EXPECT_EQ(cache.size(), 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sni::getSNICache(cache, engine, "bad"), nullptr);
  EXPECT_EQ(engine.made, 5);  // every failed lookup asked again
  EXPECT_EQ(cache.size(), 2u);
}

TEST(SNICache, ConcurrentMissesEachMakeAProxyAndTheLaterStoreStays) {
  StubEngine engine;
  engine.hold = 2;
  sni::SNICache cache;
  std::shared_ptr<api::SNIProxy> a, b;
  std::thread t1([&] { a = sni::getSNICache(cache, engine, "k"); });
  std::thread t2([&] { b = sni::getSNICache(cache, engine, "k"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(engine.made, 2);
  const auto kept = cache.find("k");
  EXPECT_TRUE(kept == a || kept == b);
  EXPECT_EQ(cache.size(), 1u);
  // Which one stays is the one stored last: store again to see replacement.
  cache.store("k", a);
  EXPECT_EQ(cache.find("k"), a);
  cache.store("k", b);
  EXPECT_EQ(cache.find("k"), b);
}

}  // namespace
}  // namespace zel::testing
