// Waiting for a condition in tests: polled with a short pause, under a generous
// deadline, never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace zel::testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zel::testing
