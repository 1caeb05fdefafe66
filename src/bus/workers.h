// Threads that run method handlers off the GDBus worker thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zel::bus {

// An elastic pool: a task goes to an idle thread when there is one, else to a new
// thread, so a handler that blocks (for instance on a call to an object of the same
// connection) never holds up the others. Threads that stay idle for a while end.
class Workers {
 public:
  explicit Workers(unsigned keepIdle = 2,
                   std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
  ~Workers();  // stop()
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False once stopped (the task is dropped).
  bool submit(std::function<void()> task);
  // Drops queued tasks and waits for running ones to end. From a worker thread it
  // does not wait for itself.
  void stop();

  // Threads alive now, for tests.
  unsigned threads() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zel::bus
