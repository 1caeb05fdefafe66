// Process entry: start-up in a fixed order, then the HTTP server on this thread,
// then the exit cleanup. No signal handlers: a signal ends the process at once.
#include <cstdlib>

#include "core/log.h"
#include "core/settings.h"
#include "http/run.h"

int main() {
  zel::log::init();
  zel::EnableLogDetail("xdnd");
  const auto settings = zel::Settings::fromEnvironment();

  zel::api::IMEngine* im = nullptr;
  zel::api::SNIEngine* sni = nullptr;

  zel::RunHTTP(im, sni, settings);
  return 0;
}
