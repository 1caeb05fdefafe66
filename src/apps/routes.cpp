/*
 * Builds one read-only catalogue over the apps root and shares it with every /app/ route group
 * except restart, which needs only the settings.
 */
#include "apps/routes.h"

#include "apps/handlers.h"

namespace zel::apps {

void addRoutes(http::Routes& routes, const Settings& settings) {
  auto cat = std::make_shared<const Catalogue>(settings.appsRoot());
  addListRoutes(routes, cat);
  addLaunchRoutes(routes, cat, settings);
  addInstallRoute(routes, cat);
  addEditRoutes(routes, cat);
  addRestartRoute(routes, settings);
}

}  // namespace zel::apps
