// The /sni/ routes: the tray items, their menus, icons and change streams, for
// the remote client. They reach the tray only through the engine and the proxies
// it makes, which a cache keeps for every later request about the same item.
#pragma once

#include "api/sni.h"
#include "http/routes.h"

namespace zel::sni {

// Adds the ten /sni/ routes, served by the engine through one proxy cache that
// lives as long as the routes.
void addRoutes(http::Routes& routes, api::SNIEngine& engine);

}  // namespace zel::sni
