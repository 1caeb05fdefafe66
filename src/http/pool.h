// The pool that runs request handlers. Handlers may block (reading a body,
// waiting for a child, fetching from the client), so the pool never makes a
// task wait for another: a task goes to an idle thread, or to a thread started
// for it. Threads beyond the few kept warm end after a while without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zel::http {

class HandlerPool {
 public:
  using Task = std::move_only_function<void()>;

  // keep: threads that wait for work without limit; the others end after idleLimit.
  explicit HandlerPool(std::size_t keep = 1, std::chrono::milliseconds idleLimit = std::chrono::seconds(2));
  // Runs what is queued, then waits for every thread to end.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Never blocks on other tasks. A task must not throw.
  void submit(Task task);

  std::size_t threads() const;

 private:
  void work();
  void spawn();

  const std::size_t keep_;
  const std::chrono::milliseconds idleLimit_;
  mutable std::mutex m_;
  std::condition_variable wake_;   // idle workers
  std::condition_variable ended_;  // the destructor
  std::deque<Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;     // workers waiting and not yet handed a task
  std::size_t handed_ = 0;   // tasks handed to waiting workers that have not woken yet
  bool stopping_ = false;
};

}  // namespace zel::http
