// Process entry: start-up in a fixed order, then the HTTP server on this thread,
// then the exit cleanup. No signal handlers: a signal ends the process at once.
#include <cstdlib>
#include <thread>

#include "agent/limits.h"
#include "agent/run.h"
#include "apps/leftovers.h"
#include "bus/connection.h"
#include "core/log.h"
#include "core/settings.h"
#include "ibus/daemon.h"
#include "sni/host.h"

int main() {
  zel::agent::raiseOpenFileLimit();
  zel::log::init();
  zel::EnableLogDetail("xdnd");
  const auto settings = zel::Settings::fromEnvironment();

  zel::api::IMEngine* im = nullptr;
  zel::api::SNIEngine* sni = nullptr;

  // --- Tray: the session-bus connection the tray side shares, and the SNI host
  // with the built-in StatusNotifierWatcher on it ---
  auto session = []() -> std::expected<std::unique_ptr<zel::bus::Connection>, zel::bus::Error> {
    auto address = zel::bus::Connection::sessionAddress();
    if (!address) return std::unexpected(address.error());
    return zel::bus::Connection::open(*address);
  }();
  if (!session) {
    ZLOG(main, error, "Session bus connection failed: {}", session.error().text());
    return 1;
  }
  auto host = zel::sni::NewSNIHost(**session, true);
  if (!host) {
    ZLOG(main, error, "SNI host startup failed: {}", host.error());
    return 1;
  }
  sni = host->get();
  // --- end tray ---

  // --- IBus daemon replacement: bootstrap, signal loop, HTTP, teardown ---
  auto daemon = zel::ibus::NewIBusDaemon(settings);
  if (!daemon) {
    ZLOG(main, error, "Daemon startup failed: {}", daemon.error());
    return 1;
  }
  zel::ibus::IBusDaemon& ibus = **daemon;
  std::thread ibusLoop([&ibus] {
    ZLOG(main, info, "ibus Daemon is running...");
    if (auto r = ibus.Run(); !r) {
      ZLOG(main, error, "Main loop failed: {}", r.error());
      zel::log::main()->flush();
      std::_Exit(1);
    }
  });
  im = &ibus;
  // --- end IBus ---

  // Bound to the listen address, this is the only agent on these trees: what a
  // killed one left of its work can go.
  zel::RunHTTP(im, sni, settings, [&settings] { zel::apps::removeLeftovers(settings); });

  // --- IBus teardown: closing its connection also ends the signal loop ---
  ibus.Cleanup();
  ibusLoop.join();
  return 0;
}
