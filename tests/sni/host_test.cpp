// The SNI host as the HTTP layer uses it: the item list read through the bus,
// arrival and departure events in the blocking and the non-blocking form, and
// proxies made afresh on every request.
#include <atomic>
#include <set>

#include "common.h"

namespace zel::testing {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Runs the blocking Events in a thread of its own and keeps what it reports.
class EventLog {
 public:
  explicit EventLog(api::SNIEngine& engine) {
    thread_ = std::thread([this, &engine] {
      engine.Events(ctx_.cancel(), [this](const api::SNIEvent& e) {
        std::lock_guard lock(mu_);
        events_.push_back(e);
      });
      returned_ = true;
    });
  }
  ~EventLog() { stop(); }
  void stop() {
    ctx_.end();
    if (thread_.joinable()) thread_.join();
  }
  bool returned() const { return returned_; }
  // Waits until n events have come; all of them.
  std::vector<api::SNIEvent> waitFor(std::size_t n) {
    eventually([&] {
      std::lock_guard lock(mu_);
      return events_.size() >= n;
    });
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  Context ctx_;
  std::mutex mu_;
  std::vector<api::SNIEvent> events_;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

std::string text(const std::vector<api::SNIEvent>& events) {
  std::string out;
  for (const auto& e : events) out += api::toJSON(e).dump() + "\n";
  return out;
}

std::string created(const std::string& name) { return api::toJSON(api::SNIEvent{name, true, false}).dump() + "\n"; }
std::string destroyed(const std::string& name) { return api::toJSON(api::SNIEvent{name, false, true}).dump() + "\n"; }

class Host : public ::testing::Test {
 protected:
  void SetUp() override { world().sniLog->clear(); }
  Tray tray;
  api::SNIEngine& engine = *tray.host;
};

TEST_F(Host, ListNamesAsksTheWatcherOverTheBus) {
  EXPECT_EQ(engine.ListNames(), std::vector<std::string>{});
  FakeItem other;
  ASSERT_TRUE(other.registerWith("/A").ok());
  ASSERT_TRUE(other.registerWith("org.kde.StatusNotifierItem-1-1").ok());
  auto names = engine.ListNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{other.name(), other.name() + "@/A"}));
  // The watcher's own Get handler served it: the request went through the bus.
  EXPECT_TRUE(world().sniLog->has("[属性查询] 接口：org.kde.StatusNotifierWatcher，属性：RegisteredStatusNotifierItems"));
}

TEST_F(Host, EverySubscriptionHearsEveryArrivalAndDeparture) {
  // An item registered, and announced to this connection, before the subscriptions.
  auto witness = engine.Subscribe();
  auto early = std::make_unique<FakeItem>();
  ASSERT_TRUE(early->registerWith("/Early").ok());
  const std::string earlyName = early->name() + "@/Early";
  ASSERT_TRUE(eventually([&] { return !witness->drain().empty(); }));

  EventLog first(engine), second(engine);
  // Both subscriptions are in place once both have heard of an item that came after them.
  auto heard = [](EventLog& log, const std::string& event) { return text(log.waitFor(0)).find(event) != std::string::npos; };
  std::vector<std::string> probes;
  for (int attempt = 0;; ++attempt) {
    FakeItem probe;
    ASSERT_TRUE(probe.registerWith("/Probe").ok());
    probes.push_back(probe.name() + "@/Probe");
    if (eventually([&] { return heard(first, created(probes.back())) && heard(second, created(probes.back())); }, 2s))
      break;
    ASSERT_LT(attempt, 10);
  }
  // Count from after the probes' departures.
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : probes)
      if (!heard(first, destroyed(p)) || !heard(second, destroyed(p))) return false;
    return true;
  }));
  const std::size_t base1 = first.waitFor(0).size(), base2 = second.waitFor(0).size();

  auto item = std::make_unique<FakeItem>();
  const std::string name = item->name();
  ASSERT_TRUE(item->registerWith("/A").ok());
  ASSERT_TRUE(item->registerWith("/A").ok());  // a duplicate: no event
  ASSERT_TRUE(item->registerWith("/B").ok());
  item.reset();  // leaves the bus: both go
  for (EventLog* log : {&first, &second}) {
    const std::size_t base = log == &first ? base1 : base2;
    auto all = log->waitFor(base + 4);
    ASSERT_EQ(all.size(), base + 4);
    // A duplicate gives no event; a departure one per sname.
    std::string got = text(std::vector<api::SNIEvent>(all.begin() + base, all.end()));
    EXPECT_TRUE(got == created(name + "@/A") + created(name + "@/B") + destroyed(name + "@/A") + destroyed(name + "@/B") ||
                got == created(name + "@/A") + created(name + "@/B") + destroyed(name + "@/B") + destroyed(name + "@/A"))
        << got;
    // The item registered before the subscriptions began was never reported.
    EXPECT_EQ(text(all).find(earlyName), std::string::npos);
  }
  EXPECT_EQ(engine.ListNames(), std::vector<std::string>{earlyName});
}

TEST_F(Host, EventsReturnsWhenTheContextEndsWithoutCallingBack) {
  std::atomic<int> calls{0};
  Context ctx;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    engine.Events(ctx.cancel(), [&](const api::SNIEvent&) { ++calls; });
    returned = true;
  });
  std::this_thread::sleep_for(50ms);  // a subscription that saw nothing at all
  ctx.end();
  t.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(calls, 0);
}

TEST_F(Host, OtherSignalsAreUnknownEventsAndNoOneElseSpeaksForTheWatcher) {
  EventLog log(engine);
  FakeItem item;
  // A client that sends the watcher's signal to the agent directly: its sender is
  // not the watcher, so it is no event.
  item.emit("/StatusNotifierWatcher", kWatcher, "StatusNotifierItemRegistered", g_variant_new("(s)", ":1.999@/Fake"),
            tray.conn->uniqueName().c_str());
  ASSERT_TRUE(item.registerWith("/Real").ok());
  auto events = log.waitFor(1);
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(text({events[0]}), created(item.name() + "@/Real"));
  EXPECT_TRUE(eventually([&] {
    return world().sniLog->has("UNKNOWN EVENTS{" + item.name() +
                               " /StatusNotifierWatcher org.kde.StatusNotifierWatcher.StatusNotifierItemRegistered [:1.999@/Fake]}");
  }));
  // The bus's NameOwnerChanged, brought by the watcher's cleanup rule, is one too.
  // A client that arrives now, while the subscription surely listens, brings one.
  FakeItem latecomer;
  EXPECT_TRUE(eventually([&] {
    return world().sniLog->has("UNKNOWN EVENTS{org.freedesktop.DBus /org/freedesktop/DBus "
                               "org.freedesktop.DBus.NameOwnerChanged [" + latecomer.name());
  }));
}

// A watcher of another process: the host without the built-in one hears the
// watcher's owner only, and only announcements whose argument is a text.
TEST_F(Host, ExternalWatcherAndMalformedAnnouncements) {
  // On a bus of its own, where the test's stand-in owns the watcher name.
  DBusDaemon other;
  auto conn = bus::Connection::open(other.address());
  ASSERT_TRUE(conn);
  FakeItem fakeWatcher(other.address());
  auto own = fakeWatcher.client().call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", g_variant_new("(su)", kWatcher, 4u));
  ASSERT_TRUE(own.ok());
  fakeWatcher.answer("/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get", "(<['x', 'y']>,)");
  auto host = sni::NewSNIHost(**conn, false);
  ASSERT_TRUE(host);
  EXPECT_EQ((*host)->ListNames(), (std::vector<std::string>{"x", "y"}));

  auto feed = (*host)->Subscribe();
  std::atomic<int> wakes{0};
  feed->setWaker([&] { ++wakes; });
  fakeWatcher.emit("/StatusNotifierWatcher", kWatcher, "StatusNotifierItemRegistered", g_variant_new("(i)", 5));
  fakeWatcher.emit("/StatusNotifierWatcher", kWatcher, "StatusNotifierItemUnregistered", nullptr);
  fakeWatcher.emit("/StatusNotifierWatcher", kWatcher, "StatusNotifierItemUnregistered", g_variant_new("(s)", "x"));
  std::vector<api::SNIEvent> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : feed->drain()) got.push_back(e);
    return !got.empty();
  }));
  EXPECT_EQ(text(got), destroyed("x"));
  EXPECT_GE(wakes.load(), 1);
  EXPECT_TRUE(world().sniLog->has("StatusNotifierItemRegistered [5]}"));
  EXPECT_TRUE(world().sniLog->has("StatusNotifierItemUnregistered []}"));

  // A property of the wrong type reads as no items.
  fakeWatcher.answer("/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get", "(<'x'>,)");
  EXPECT_EQ((*host)->ListNames(), std::vector<std::string>{});
  fakeWatcher.refuse("/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get", "org.zel.Error.No");
  EXPECT_EQ((*host)->ListNames(), std::vector<std::string>{});

  // The feed ends with its connection, and says so once drained.
  EXPECT_FALSE(feed->ended());
  const int before = wakes;
  (*conn)->close();
  EXPECT_GT(wakes.load(), before);
  EXPECT_TRUE(feed->drain().empty());
  EXPECT_TRUE(feed->ended());
}

TEST_F(Host, FeedWakesItsConsumerAndStopsWhenDestroyed) {
  auto feed = engine.Subscribe();
  std::atomic<int> wakes{0};
  feed->setWaker([&] { ++wakes; });
  EXPECT_TRUE(feed->drain().empty());
  FakeItem item;
  ASSERT_TRUE(item.registerWith("/W").ok());
  std::vector<api::SNIEvent> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : feed->drain()) got.push_back(e);
    return !got.empty();
  }));
  EXPECT_EQ(text(got), created(item.name() + "@/W"));
  EXPECT_GE(wakes.load(), 1);

  // Destroyed: nothing reaches the old waker any more, while a new feed hears on.
  feed.reset();
  const int before = wakes;
  auto witness = engine.Subscribe();
  ASSERT_TRUE(item.registerWith("/W2").ok());
  ASSERT_TRUE(eventually([&] { return !witness->drain().empty(); }));
  EXPECT_EQ(wakes.load(), before);
  EXPECT_FALSE(witness->ended());
}

TEST_F(Host, GetProxyMakesANewProxyOnEveryCall) {
  FakeItem item;
  item.item("/StatusNotifierItem", "{'Title': <'T'>}");
  item.menu("/MenuBar", "(uint32 1, (0, @a{sv} {}, @av []))");
  auto a = engine.GetProxy(item.name());
  auto b = engine.GetProxy(item.name());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ((*a)->Title(), "T");
  EXPECT_FALSE(engine.GetProxy(":1.9999"));
  EXPECT_FALSE(engine.GetProxy(""));
}

}  // namespace
}  // namespace zel::testing
