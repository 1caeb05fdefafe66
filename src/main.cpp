// Process entry: start-up in a fixed order, then the HTTP server on this thread,
// then the exit cleanup. No signal handlers: a signal ends the process at once.
#include <cstdlib>
#include <thread>

#include "agent/limits.h"
#include "agent/run.h"
#include "core/log.h"
#include "core/settings.h"
#include "ibus/daemon.h"

int main() {
  zel::agent::raiseOpenFileLimit();
  zel::log::init();
  zel::EnableLogDetail("xdnd");
  const auto settings = zel::Settings::fromEnvironment();

  zel::api::IMEngine* im = nullptr;
  zel::api::SNIEngine* sni = nullptr;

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

  zel::RunHTTP(im, sni, settings);

  // --- IBus teardown: closing its connection also ends the signal loop ---
  ibus.Cleanup();
  ibusLoop.join();
  return 0;
}
