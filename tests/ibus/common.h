// Shared pieces of the IBus tests: an in-process daemon on a private bus with the
// environment its bootstrap reads, a capture of the "ibus" log, a raw bus client.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../bus/rawbus.h"
#include "core/log.h"
#include "core/settings.h"
#include "ibus/daemon.h"
#include "support/harness.h"
#include "support/log_capture.h"

namespace zel::testing {

// The process environment the bootstrap reads, set once before any thread starts.
struct IBusWorld {
  DBusDaemon bus;
  TempDir dir;
  std::string home = dir / "home";
  std::string machineIdFile = dir / "machine-id";
  std::shared_ptr<CaptureSink> ibusLog = std::make_shared<CaptureSink>();

  IBusWorld() {
    writeFile(machineIdFile, "  feedfacefeedfacefeedfacefeedface\n");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("DISPLAY", ":9.0", 1);
    ::unsetenv("IBUS_ADDRESS");
    const std::string path = std::string(ZEL_FIXTURES) + "/ibus:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    log::init();
    log::ibus()->sinks().push_back(ibusLog);
    log::ibus()->set_level(spdlog::level::debug);
  }
  Settings settings() const {
    Settings s;
    s.machineIdFile = machineIdFile;
    return s;
  }
};

inline IBusWorld& world() {
  static IBusWorld w;
  return w;
}

inline std::unique_ptr<ibus::IBusDaemon> startDaemon() {
  auto d = ibus::NewIBusDaemon(world().settings());
  if (!d) throw std::runtime_error("NewIBusDaemon: " + d.error());
  return std::move(*d);
}

}  // namespace zel::testing
