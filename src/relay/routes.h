#pragma once

#include "core/settings.h"
#include "http/routes.h"

namespace zel::relay {

// /client/switch, /client/screenshot and /dnd/drop.
void addRoutes(http::Routes& routes, const Settings& settings);

}  // namespace zel::relay
