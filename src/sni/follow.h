// The blocking forms of the tray feeds: a caller's thread follows a feed until its
// context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/sni.h"

namespace zel::sni {

// How often a follower looks at its context while the feed stays quiet. Records
// themselves are handed on as soon as the feed wakes the follower.
inline constexpr std::chrono::milliseconds kContextPoll{100};

// Hands every record of feed to fn, on the calling thread, one at a time, until
// ctx says the context has ended; then the feed's waker is gone.
template <class Record, class Fn>
void follow(api::Feed<Record>& feed, const api::Cancel& ctx, Fn&& fn) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto wake = std::make_shared<Wake>();
  feed.setWaker([wake] {
    {
      std::lock_guard lock(wake->mu);
      wake->woken = true;
    }
    wake->cv.notify_one();
  });
  for (;;) {
    for (auto& record : feed.drain()) fn(record);
    if (ctx(std::chrono::milliseconds(0))) break;
    std::unique_lock lock(wake->mu);
    wake->cv.wait_for(lock, kContextPoll, [&] { return wake->woken; });
    wake->woken = false;
  }
  feed.setWaker({});
}

}  // namespace zel::sni
