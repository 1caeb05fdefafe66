// The benchmarks' bus connection: one to the given address, or the program ends
// with the bus's error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bus/connection.h"

namespace zel::bench {

inline std::unique_ptr<bus::Connection> connect(const std::string& address) {
  auto c = bus::Connection::open(address);
  if (!c) {
    std::fprintf(stderr, "bus: %s\n", c.error().text().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

}  // namespace zel::bench
