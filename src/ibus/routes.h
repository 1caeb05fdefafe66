// The /im/ routes: the cursor stream and the text commit.
#pragma once

#include "api/ic.h"
#include "http/routes.h"

namespace zel::ibus {

// Adds /im/cursor_events and /im/commit, both served by the engine.
void addRoutes(http::Routes& routes, api::IMEngine& engine);

}  // namespace zel::ibus
