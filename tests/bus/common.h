// One private dbus-daemon for the whole test program, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus/connection.h"
#include "core/process.h"
#include "support/harness.h"
#include "rawbus.h"

namespace zel::testing {

inline DBusDaemon& testBus() {
  static DBusDaemon daemon;
  return daemon;
}

inline std::unique_ptr<bus::Connection> openConn(const std::string& address = testBus().address()) {
  auto c = bus::Connection::open(address);
  if (!c) throw std::runtime_error("open: " + c.error().text());
  return std::move(*c);
}

// Reads until the subscription ends; false when it is still open after the time-out.
// Signals the bus sends on its own (NameAcquired) may come first.
inline bool endsAfterPending(bus::Subscription& sub, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!sub.next(std::chrono::milliseconds(100)) && sub.closed()) return true;
  }
  return false;
}

// Runs a command-line bus tool; its combined output and whether it exited 0.
struct ToolResult {
  bool ok = false;
  std::string out;
};
inline ToolResult runTool(std::vector<std::string> argv) {
  auto r = proc::run(argv, proc::Options{.cwd = "", .setEnv = {}, .output = proc::Output::Combined});
  if (!r) return {false, r.error()};
  return {r->ok(), r->out};
}

}  // namespace zel::testing
