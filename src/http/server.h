#pragma once

#include <functional>
#include <string>

#include "http/routes.h"

namespace zel::http {

// Listens on addr ("host:port", "[v6]:port" or ":port") and serves the routes,
// one thread per connection, until the listener fails. Returns false when it
// could not listen at all. onListening, when given, runs once the address is
// bound and before the first connection is accepted.
bool serve(const std::string& addr, const Routes& routes, const std::function<void()>& onListening = {});

}  // namespace zel::http
