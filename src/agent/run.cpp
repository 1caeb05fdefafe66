/*
 * Assembles the agent's route table from each component and serves it on settings.httpAddr.
 */
#include "agent/run.h"

#include <memory>

#include "apps/routes.h"
#include "http/server.h"
#include "ibus/routes.h"
#include "installer/routes.h"
#include "relay/routes.h"
#include "sni/routes.h"

namespace zel {

http::Routes agentRoutes(api::IMEngine* im, api::SNIEngine* sni, const Settings& settings) {
  http::Routes routes;
  // Each component adds its routes; a bridge that was not built has none.
  if (im) ibus::addRoutes(routes, *im);
  if (sni) sni::addRoutes(routes, *sni);
  // Apps, relay and installer routes are added whatever engines are given.
  apps::addRoutes(routes, settings);
  relay::addRoutes(routes, settings);
  installer::addRoutes(routes, settings);
  return routes;
}

void RunHTTP(api::IMEngine* im, api::SNIEngine* sni, const Settings& settings,
             const std::function<void()>& onListening) {
  // The table is built in full before serving starts, then shared with the server.
  http::serve(settings.httpAddr, std::make_shared<http::Routes>(agentRoutes(im, sni, settings)), onListening);
}

}  // namespace zel
