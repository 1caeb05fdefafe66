// The composition root of the HTTP side: the route table built from every
// feature's addRoutes, then the server. The HTTP layer itself knows no feature.
#pragma once

#include <functional>

#include "core/settings.h"
#include "http/routes.h"

namespace zel::api {
class IMEngine;
class SNIEngine;
}  // namespace zel::api

namespace zel {

// The route table: every component's routes. A null engine leaves that bridge's
// routes out.
http::Routes agentRoutes(api::IMEngine* im, api::SNIEngine* sni, const Settings& settings);

// Builds the route table and serves on the listen address until the server stops.
// A null engine leaves that bridge's routes out of the table. onListening runs
// once the address is bound, before any request is served.
void RunHTTP(api::IMEngine* im, api::SNIEngine* sni, const Settings& settings,
             const std::function<void()>& onListening = {});

}  // namespace zel
