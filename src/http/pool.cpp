/*
 * Runs each submitted task at once on a thread: submit hands it to an idle worker parked in
 * work(), or counts and spawns a new detached thread. The queue and the counters are all guarded
 * by m_, and idle_ and handed_ pair each handed task with one waiting worker. The destructor sets
 * stopping_, lets the workers drain the queue, then waits on ended_ until threads_ reaches zero.
 */
#include "http/pool.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "core/log.h"

namespace zel::http {

HandlerPool::HandlerPool(std::size_t keep, std::chrono::milliseconds idleLimit)
    : keep_(keep), idleLimit_(idleLimit) {}

HandlerPool::~HandlerPool() {
  std::unique_lock lk(m_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lk, [&] { return threads_ == 0; });
}

std::size_t HandlerPool::threads() const {
  std::lock_guard lk(m_);
  return threads_;
}

void HandlerPool::submit(Task task) {
  std::unique_lock lk(m_);
  queue_.push_back(std::move(task));
  // Moving one count from idle_ to handed_ reserves that worker, so a second submit before it
  // wakes spawns a thread instead of sharing it.
  if (idle_ > 0) {
    --idle_;
    ++handed_;
    wake_.notify_one();
    return;
  }
  // Counted under the lock before the thread exists, so the destructor waits for it; spawn takes
  // the count back if the start fails.
  ++threads_;
  lk.unlock();
  spawn();
}

void HandlerPool::spawn() {
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error& e) {
    // The task stays queued for the next thread that frees up.
    ZLOG(main, error, "handler thread not started: {}", e.what());
    std::lock_guard lk(m_);
    --threads_;
    ended_.notify_all();
  }
}

void HandlerPool::work() {
  ::pthread_setname_np(::pthread_self(), "zel-handler");
  std::unique_lock lk(m_);
  for (;;) {
    while (!queue_.empty()) {
      Task t = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      t();
      t = nullptr;  // what the task holds goes before the next wait
      lk.lock();
    }
    if (stopping_) break;
    ++idle_;
    const auto handedTo = [&] { return handed_ > 0 || stopping_; };
    bool woken;
    if (threads_ > keep_) {
      woken = wake_.wait_for(lk, idleLimit_, handedTo);
    } else {
      wake_.wait(lk, handedTo);
      woken = true;
    }
    // A handed task is claimed even when stopping_ is also set, so the worker drains the queue
    // before it leaves.
    if (handed_ > 0) {
      --handed_;
      continue;
    }
    --idle_;  // nobody handed this thread anything
    if (stopping_) break;
    if (!woken && threads_ > keep_) break;
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace zel::http
