// The /app/ routes: list, default, launch, install, delete, wrapper, restart.
#pragma once

#include "core/settings.h"
#include "http/routes.h"

namespace zel::apps {

void addRoutes(http::Routes& routes, const Settings& settings);

}  // namespace zel::apps
