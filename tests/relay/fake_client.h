// The stand-in remote client (tests/fixtures/relay/client.py) run for a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/harness.h"

namespace zel::testing {

class FakeClient {
 public:
  FakeClient();
  ~FakeClient();
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string base(std::string_view path = "") const;
  // Every request line and departure the client noticed so far.
  std::string events() const;
  bool waitForEvent(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Percent-encodes a query value.
std::string queryEscape(std::string_view s);

}  // namespace zel::testing
