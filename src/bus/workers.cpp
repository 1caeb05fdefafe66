#include "bus/workers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zel::bus {

namespace {
// Set on a worker thread to the pool it belongs to.
thread_local const Workers::State* currentPool = nullptr;
}  // namespace

struct Workers::State {
  std::mutex mu;
  std::condition_variable work;   // a task arrived or the pool stops
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> queue;
  unsigned threads = 0;
  unsigned idle = 0;
  unsigned keepIdle = 0;
  std::chrono::milliseconds idleTimeout{0};
  bool stopping = false;
};

static void workerLoop(std::shared_ptr<Workers::State> s) {
  currentPool = s.get();
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->queue.empty() && !s->stopping) {
      ++s->idle;
      const bool woke = s->work.wait_for(lock, s->idleTimeout,
                                         [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      // Idle too long: leave unless the pool wants to keep this thread around.
      if (!woke && s->idle >= s->keepIdle) break;
      continue;
    }
    if (s->stopping) break;
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before taking the lock again
    lock.lock();
  }
  --s->threads;
  s->ended.notify_all();
}

Workers::Workers(unsigned keepIdle, std::chrono::milliseconds idleTimeout)
    : s_(std::make_shared<State>()) {
  s_->keepIdle = keepIdle;
  s_->idleTimeout = idleTimeout;
}

Workers::~Workers() { stop(); }

bool Workers::submit(std::function<void()> task) {
  std::unique_lock lock(s_->mu);
  if (s_->stopping) return false;
  s_->queue.push_back(std::move(task));
  if (s_->idle >= s_->queue.size()) {
    s_->work.notify_one();
    return true;
  }
  ++s_->threads;
  lock.unlock();
  try {
    std::thread(workerLoop, s_).detach();
  } catch (...) {
    // No thread to be had: an existing worker takes the task when it is free.
    lock.lock();
    --s_->threads;
    if (s_->threads == 0) {
      s_->queue.pop_back();
      return false;
    }
  }
  return true;
}

void Workers::stop() {
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  auto dropped = std::move(s_->queue);
  s_->queue.clear();
  s_->work.notify_all();
  lock.unlock();
  dropped.clear();  // what the tasks captured may take locks of its own
  lock.lock();
  const unsigned self = currentPool == s_.get() ? 1 : 0;
  s_->ended.wait(lock, [&] { return s_->threads <= self; });
}

unsigned Workers::threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

}  // namespace zel::bus
