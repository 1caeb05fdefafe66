// /app/list and /app/default: thin views of the catalogue.
#include <nlohmann/json.hpp>

#include "apps/handlers.h"
#include "core/log.h"
#include "core/quote.h"
#include "http/reply.h"

namespace zel::apps {

namespace {

// The reply is {"apps":[{"name","exec"},...],"default":name} in insertion order; an empty
// catalogue gives "apps":[].
nlohmann::ordered_json listJSON(const AppList& list) {
  auto apps = nlohmann::ordered_json::array();
  for (const auto& a : list.apps) apps.push_back({{"name", a.name}, {"exec", a.exec}});
  return {{"apps", std::move(apps)}, {"default", list.defaultName}};
}

}  // namespace

// Both handlers read through the same shared catalogue captured by value.
void addListRoutes(http::Routes& routes, CataloguePtr cat) {
  routes.add("/app/list", [cat](http::Request& req, http::Response& res) {
    http::logRequest(req);
    if (!http::checkMethod(req, res, {"GET"})) return;
    auto list = cat->listApps();
    ZLOG(main, debug, "/app/list response: apps={} default={}", list.apps.size(), quote(list.defaultName));
    http::sendJSON(res, 200, listJSON(list));
  });

  routes.add("/app/default", [cat](http::Request& req, http::Response& res) {
    http::logRequest(req);
    if (!http::checkMethod(req, res, {"GET", "POST"}, spdlog::level::info)) return;
    if (req.method() == "GET") {
      auto name = cat->resolveDefaultTargetName();
      ZLOG(main, debug, "/app/default response: default={}", quote(name));
      http::sendJSON(res, 200, {{"default", name}});
      return;
    }
    // The name is passed unchecked; setDefaultTarget does the validation, and its error text
    // becomes the 400 body.
    auto name = req.param("name");
    ZLOG(main, debug, "/app/default set request: name={}", quote(name));
    if (auto err = cat->setDefaultTarget(name); !err.empty()) {
      ZLOG(main, warn, "/app/default set failed: name={} err={}", quote(name), err);
      http::sendText(res, 400, err);
      return;
    }
    // The reply reports the target resolved again after the set, not the name as requested.
    auto now = cat->resolveDefaultTargetName();
    ZLOG(main, info, "/app/default set success: default={}", quote(now));
    http::sendJSON(res, 200, {{"default", now}});
  });
}

}  // namespace zel::apps
