// Reading a subscription without ever waiting: tryNext, the notify function and
// its guarantees, filters, and match rules that last as long as their subscription.
#include <atomic>
#include <mutex>
#include <thread>

#include "common.h"
#include "support/wait.h"

namespace zel::testing {
namespace {

using namespace std::chrono_literals;

void emitNumber(RawClient& c, const char* iface, guint32 n) {
  g_dbus_connection_emit_signal(c.get(), nullptr, "/n", iface, "N", g_variant_new("(u)", n), nullptr);
}

std::int64_t number(const bus::Signal& s) { return bus::asInt(bus::child(s.body, 0)).value_or(-1); }

bus::SignalFilter onInterface(std::string iface) {
  return [iface](const bus::Signal& s) { return s.interface == iface; };
}

TEST(Subscription, NotifyWakesAReaderThatNeverWaits) {
  auto receiver = openConn();
  ASSERT_TRUE(receiver->addMatch("type='signal',interface='org.zel.Wake'"));
  auto sub = receiver->subscribe(0, onInterface("org.zel.Wake"));
  EXPECT_FALSE(sub.tryNext().has_value());
  EXPECT_FALSE(sub.closed());

  // The notify function reads what came, as an event loop would on its turn.
  std::atomic<int> wakes{0};
  std::mutex mu;
  std::vector<std::int64_t> got;
  sub.setNotify([&] {
    ++wakes;
    while (auto s = sub.tryNext()) {
      std::lock_guard lock(mu);
      got.push_back(number(*s));
    }
  });
  RawClient sender(testBus().address());
  for (guint32 i = 0; i < 200; ++i) {
    emitNumber(sender, "org.zel.Other", i);  // filtered out: never queued, never a wake
    emitNumber(sender, "org.zel.Wake", i);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 200;
  }));
  for (std::int64_t i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
  EXPECT_GE(wakes.load(), 1);
  EXPECT_LE(wakes.load(), 200);

  // Without a notify function the signals still queue, silently.
  sub.setNotify({});
  const int before = wakes;
  emitNumber(sender, "org.zel.Wake", 1000);
  std::optional<bus::Signal> late;
  ASSERT_TRUE(eventually([&] { return (late = sub.tryNext()).has_value(); }));
  EXPECT_EQ(number(*late), 1000);
  EXPECT_EQ(wakes.load(), before);
}

TEST(Subscription, NotifySetLateRunsAtOnceForWhatIsWaiting) {
  auto receiver = openConn();
  ASSERT_TRUE(receiver->addMatch("type='signal',interface='org.zel.Late'"));
  auto sub = receiver->subscribe(0, onInterface("org.zel.Late"));
  auto witness = receiver->subscribe(0, onInterface("org.zel.Late"));  // handed each signal after sub
  RawClient sender(testBus().address());
  emitNumber(sender, "org.zel.Late", 7);
  ASSERT_TRUE(witness.next(10s).has_value());

  std::thread::id ranOn;
  int calls = 0;
  sub.setNotify([&] {
    ranOn = std::this_thread::get_id();
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  ASSERT_TRUE(sub.tryNext().has_value());
  EXPECT_FALSE(sub.tryNext().has_value());
}

TEST(Subscription, EndOfTheConnectionWakesAndEnds) {
  auto receiver = openConn();
  auto sub = receiver->subscribe(0, onInterface("org.zel.None"));
  std::atomic<int> wakes{0};
  sub.setNotify([&] { ++wakes; });
  EXPECT_EQ(wakes.load(), 0);
  receiver->close();
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(sub.closed());
  EXPECT_FALSE(sub.tryNext().has_value());
  // A notify set on an ended subscription hears of the end at once.
  std::atomic<int> late{0};
  sub.setNotify([&] { ++late; });
  EXPECT_EQ(late.load(), 1);
  EXPECT_FALSE(sub.addMatch("type='signal',interface='org.zel.None'").has_value());
}

TEST(Subscription, NoNotifyRunsOnceReplacedClosedOrDestroyed) {
  auto receiver = openConn();
  ASSERT_TRUE(receiver->addMatch("type='signal',interface='org.zel.Flood'"));
  auto emitter = openConn();
  std::atomic<bool> stop{false};
  std::thread flooding([&] {
    guint32 i = 0;
    while (!stop) emitter->emit("/flood", "org.zel.Flood", "N", bus::tuple({bus::Variant::take(g_variant_new_uint32(i++))}));
  });

  // Each way of stopping must wait for a call in progress and allow no later one.
  for (int way = 0; way < 3; ++way) {
    for (int round = 0; round < 20; ++round) {
      auto sub = std::make_unique<bus::Subscription>(receiver->subscribe(0, onInterface("org.zel.Flood")));
      std::atomic<int> inside{0}, calls{0};
      sub->setNotify([&] {
        ++inside;
        ++calls;
        for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();  // a call that takes a while
        --inside;
      });
      ASSERT_TRUE(eventually([&] { return calls > 0; }));
      switch (way) {
        case 0: sub->setNotify({}); break;
        case 1: sub->close(); break;
        default: sub.reset(); break;
      }
      EXPECT_EQ(inside.load(), 0) << "way " << way;
      const int after = calls;
      // Signals keep coming; none of them may reach the old function.
      auto witness = receiver->subscribe(0, onInterface("org.zel.Flood"));
      ASSERT_TRUE(witness.next(10s).has_value());
      ASSERT_TRUE(witness.next(10s).has_value());
      EXPECT_EQ(calls.load(), after) << "way " << way;
    }
  }
  stop = true;
  flooding.join();
}

// The numbers of org.zel.Owned signals that reach plain before the next sentinel.
std::vector<std::int64_t> ownedBeforeSentinel(bus::Subscription& plain) {
  std::vector<std::int64_t> seen;
  while (auto s = plain.next(10s)) {
    if (s->interface == "org.zel.Sentinel") return seen;
    if (s->interface == "org.zel.Owned") seen.push_back(number(*s));
  }
  ADD_FAILURE() << "no sentinel";
  return seen;
}

TEST(Subscription, MatchRuleLastsAsLongAsItsSubscription) {
  auto receiver = openConn();
  ASSERT_TRUE(receiver->addMatch("type='signal',interface='org.zel.Sentinel'"));
  auto plain = receiver->subscribe();
  RawClient sender(testBus().address());
  const std::string rule = "type='signal',interface='org.zel.Owned'";
  // One signal from the sender, then the sentinel; the bus keeps a sender's order.
  auto round = [&](guint32 n) {
    // A call answered after the connection's earlier messages: any RemoveMatch sent
    // on closing has been applied by then.
    ASSERT_TRUE(receiver->getId());
    emitNumber(sender, "org.zel.Owned", n);
    emitNumber(sender, "org.zel.Sentinel", 0);
  };

  round(1);
  EXPECT_EQ(ownedBeforeSentinel(plain), std::vector<std::int64_t>{});

  auto owned = receiver->subscribe();
  ASSERT_TRUE(owned.addMatch(rule));
  auto twin = receiver->subscribe();
  ASSERT_TRUE(twin.addMatch(rule));  // the same rule twice: the bus counts both
  round(2);
  EXPECT_EQ(ownedBeforeSentinel(plain), std::vector<std::int64_t>{2});

  owned.close();
  round(3);
  EXPECT_EQ(ownedBeforeSentinel(plain), std::vector<std::int64_t>{3});

  { bus::Subscription gone = std::move(twin); }  // ends with its last owner
  round(4);
  EXPECT_EQ(ownedBeforeSentinel(plain), std::vector<std::int64_t>{});

  bus::Subscription empty;
  EXPECT_FALSE(empty.addMatch(rule).has_value());
  EXPECT_FALSE(plain.addMatch("type='nonsense'").has_value());  // the bus refuses it
}

}  // namespace
}  // namespace zel::testing
