#include "agent/run.h"

#include <memory>

#include "apps/routes.h"
#include "http/routes.h"
#include "http/server.h"
#include "ibus/routes.h"
#include "installer/routes.h"
#include "relay/routes.h"

namespace zel {

void RunHTTP(api::IMEngine* im, api::SNIEngine* sni, const Settings& settings,
             const std::function<void()>& onListening) {
  auto routes = std::make_shared<http::Routes>();
  // Each component adds its routes; a bridge that was not built has none.
  if (im) ibus::addRoutes(*routes, *im);
  (void)sni;
  apps::addRoutes(*routes, settings);
  relay::addRoutes(*routes, settings);
  installer::addRoutes(*routes, settings);
  http::serve(settings.httpAddr, std::move(routes), onListening);
}

}  // namespace zel
