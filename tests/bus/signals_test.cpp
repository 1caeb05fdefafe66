// Signal fan-out: every subscriber gets every signal of the connection, in order,
// while subscribers come and go; emitting reaches independent clients.
#include <atomic>
#include <thread>

#include "common.h"

namespace zel::testing {
namespace {

using bus::Variant;

Variant numbered(guint32 i) { return Variant::take(g_variant_new("(u)", i)); }

TEST(Signals, EmitReachesAnIndependentClient) {
  auto server = openConn();
  RawClient client(testBus().address());
  client.addMatch("type='signal',interface='org.zel.Sig'");
  ASSERT_TRUE(server->emit("/org/zel/S", "org.zel.Sig", "Hello", bus::tuple({bus::string("wörld")})));
  ASSERT_TRUE(server->emit("/org/zel/S", "org.zel.Sig", "Empty", Variant()));
  RawSignal s;
  ASSERT_TRUE(client.waitSignal(s, "Hello"));
  EXPECT_EQ(s.sender, server->uniqueName());
  EXPECT_EQ(s.path, "/org/zel/S");
  EXPECT_EQ(s.interface, "org.zel.Sig");
  EXPECT_EQ(s.body.print(), "('wörld',)");
  ASSERT_TRUE(client.waitSignal(s, "Empty"));
  EXPECT_FALSE(s.body);

  // Unicast to one destination: the client gets it without any match rule of its own.
  RawClient other(testBus().address());
  ASSERT_TRUE(server->emit("/org/zel/S", "org.zel.Direct", "Ping", Variant(), other.name()));
  ASSERT_TRUE(other.waitSignal(s, "Ping"));
}

TEST(Signals, EverySubscriberGetsEverySignalInOrder) {
  auto receiver = openConn();
  ASSERT_TRUE(receiver->addMatch("type='signal',interface='org.zel.Seq'"));
  constexpr int kSubs = 5;
  constexpr guint32 kCount = 500;
  std::vector<bus::Subscription> subs;
  for (int i = 0; i < kSubs; ++i) subs.push_back(receiver->subscribe());

  RawClient sender(testBus().address());
  for (guint32 i = 0; i < kCount; ++i)
    g_dbus_connection_emit_signal(sender.get(), nullptr, "/seq", "org.zel.Seq", "N",
                                  g_variant_new("(u)", i), nullptr);

  for (auto& sub : subs) {
    guint32 want = 0;
    while (want < kCount) {
      auto s = sub.next(std::chrono::seconds(10));
      ASSERT_TRUE(s.has_value()) << "signal " << want << " missing";
      if (s->interface != "org.zel.Seq") continue;  // NameAcquired and the like
      EXPECT_EQ(s->sender, sender.name());
      EXPECT_EQ(s->member, "N");
      ASSERT_EQ(*bus::asInt(bus::child(s->body, 0)), want);
      ++want;
    }
  }
}

TEST(Signals, SubscribersComeAndGoWhileSignalsFlow) {
  auto receiver = openConn();
  ASSERT_TRUE(receiver->addMatch("type='signal',interface='org.zel.Flow'"));
  auto emitter = openConn();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};

  std::thread emitting([&] {
    guint32 i = 0;
    while (!stop) emitter->emit("/flow", "org.zel.Flow", "N", numbered(i++));
  });
  // Each churner subscribes, checks that what it sees is in order, and leaves.
  std::vector<std::thread> churners;
  for (int t = 0; t < 6; ++t) {
    churners.emplace_back([&] {
      for (int round = 0; round < 30; ++round) {
        auto sub = receiver->subscribe(round % 2 ? 0 : 64);
        std::int64_t last = -1;
        for (int k = 0; k < 20; ++k) {
          auto s = sub.next(std::chrono::seconds(10));
          if (!s) {
            ++failures;
            break;
          }
          if (s->interface != "org.zel.Flow") continue;
          auto n = *bus::asInt(bus::child(s->body, 0));
          // A bounded queue may drop when full, but never reorders.
          if (n <= last) ++failures;
          last = n;
        }
      }  // the subscription ends here, mid-stream
    });
  }
  for (auto& t : churners) t.join();
  stop = true;
  emitting.join();
  EXPECT_EQ(failures, 0);
}

TEST(Signals, FullQueueDropsAndCountsInsteadOfBlocking) {
  auto receiver = openConn();
  ASSERT_TRUE(receiver->addMatch("type='signal',interface='org.zel.Full'"));
  auto small = receiver->subscribe(3);
  auto big = receiver->subscribe();
  RawClient sender(testBus().address());
  for (guint32 i = 0; i < 10; ++i)
    g_dbus_connection_emit_signal(sender.get(), nullptr, "/f", "org.zel.Full", "N", g_variant_new("(u)", i), nullptr);
  // The unbounded subscriber sees all ten, so the filter was never held up by the small one.
  int seen = 0;
  while (seen < 10) {
    auto s = big.next(std::chrono::seconds(10));
    ASSERT_TRUE(s.has_value());
    if (s->interface == "org.zel.Full") ++seen;
  }
  EXPECT_GE(small.dropped(), 7u - 3u);
  small.close();
  EXPECT_TRUE(small.closed() || small.next(std::chrono::milliseconds(0)).has_value());
}

TEST(Signals, SubscriptionEndsWhenDestroyedOrClosed) {
  auto receiver = openConn();
  std::optional<bus::Subscription> sub(receiver->subscribe());
  std::thread reader([&] {
    while (sub->next()) {  // NameAcquired may come first
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sub->close();  // wakes the blocked reader
  reader.join();
  sub.reset();
  // Moving a subscription keeps it alive; the moved-from one is inert.
  auto a = receiver->subscribe();
  bus::Subscription b = std::move(a);
  EXPECT_FALSE(b.closed());
  EXPECT_FALSE(a.next(std::chrono::milliseconds(1)).has_value());
}

}  // namespace
}  // namespace zel::testing
