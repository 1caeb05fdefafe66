// Start-up cleanup of what a killed agent left of its own work.
#pragma once

#include "core/settings.h"

namespace zel::apps {

// Removes every entry of the apps root whose name starts with the work prefix
// (install staging, delete tombstones) and the agent's own upload temp
// directories in the temp directory, logging each. Only safe once the listen
// address is bound, when no other agent can be working on the same trees.
void removeLeftovers(const Settings& settings);

}  // namespace zel::apps
