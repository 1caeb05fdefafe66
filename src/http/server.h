#pragma once

#include <string>

#include "http/routes.h"

namespace zel::http {

// Listens on addr ("host:port", "[v6]:port" or ":port") and serves the routes,
// one thread per connection, until the listener fails. Returns false when it
// could not listen at all.
bool serve(const std::string& addr, const Routes& routes);

}  // namespace zel::http
