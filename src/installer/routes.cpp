#include "installer/routes.h"

#include <nlohmann/json.hpp>

#include "apps/catalogue.h"
#include "core/log.h"
#include "core/quote.h"
#include "http/reply.h"

namespace zel::installer {

namespace {

nlohmann::ordered_json toJSON(const wechatInstallStatus& s) {
  return {{"installed", s.installed}, {"installing", s.installing}, {"stage", s.stage}, {"error", s.error},
          {"downloaded", s.downloaded}, {"total", s.total},         {"percent", s.percent}};
}

// Logs "wechat install <event>: installed=… err=…" and answers the snapshot.
void replySnapshot(const wechatInstallState& state, http::Response& res, std::string_view event) {
  const auto s = state.snapshot();
  ZLOG(main, debug, "wechat install {}: installed={} installing={} stage={} downloaded={} total={} err={}", event,
       s.installed, s.installing, s.stage, s.downloaded, s.total, quote(s.error));
  http::sendJSON(res, 200, toJSON(s));
}

// Reads only the state: never waits for the download.
void handleStatus(wechatInstallState& state, http::Request& req, http::Response& res) {
  http::logRequest(req);
  if (req.method() != "GET") {
    ZLOG(main, info, "wechat install status rejected: method={}", req.method());
    http::sendEmpty(res, 405);
    return;
  }
  replySnapshot(state, res, "status response");
}

void handleStart(wechatInstallState& state, http::Request& req, http::Response& res) {
  http::logRequest(req);
  if (req.method() != "POST") {
    ZLOG(main, warn, "wechat install start rejected: method={}", req.method());
    http::sendEmpty(res, 405);
    return;
  }
  state.start();
  replySnapshot(state, res, "start accepted");
}

}  // namespace

void registerWechatInstallRoutes(http::Routes& routes, std::shared_ptr<wechatInstallState> state) {
  routes.add("/wechat/install/status",
             [state](http::Request& req, http::Response& res) { handleStatus(*state, req, res); });
  routes.add("/wechat/install/start",
             [state](http::Request& req, http::Response& res) { handleStart(*state, req, res); });
}

void registerWechatUpdateRoutes(http::Routes& routes) {
  routes.add("/wechat/update-needed", [](http::Request& req, http::Response& res) {
    http::logRequest(req);
    // No type of our own: the body is labelled as plain text, as clients know it.
    http::sendJSON(res, 200, {{"needed", false}}, false);
  });
}

void addRoutes(http::Routes& routes, const Settings& settings) {
  // The catalogue makes the root absolute and clean, as the default link's target needs.
  const apps::Catalogue cat(settings.appsRoot());
  auto state = std::make_shared<wechatInstallState>(InstallConfig{
      cat.root(), settings.toolsDir() + "/launch_wps.sh", settings.wpsUrl, settings.wpsSha256});
  registerWechatInstallRoutes(routes, std::move(state));
  registerWechatUpdateRoutes(routes);
}

}  // namespace zel::installer
