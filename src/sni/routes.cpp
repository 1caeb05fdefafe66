#include "sni/routes.h"

#include <ctime>
#include <memory>

#include "core/log.h"
#include "core/quote.h"
#include "http/content.h"
#include "http/params.h"
#include "http/reply.h"
#include "sni/cache.h"
#include "sni/feed_stream.h"

namespace zel::sni {

namespace {

using Proxy = std::shared_ptr<api::SNIProxy>;

// The proxy of the request's sid; on a miss, the route's warning and 502 with an
// empty body.
Proxy lookup(SNICache& cache, api::SNIEngine& engine, const http::Request& req, http::Response& res) {
  const std::string sid = req.param("sid");
  if (auto proxy = getSNICache(cache, engine, sid)) return proxy;
  ZLOG(main, warn, "{} Can't find SNI sid={}", req.path(), quote(sid));
  http::sendEmpty(res, 502);
  return nullptr;
}

// /sni/icon, /sni/icon.png and /sni/icon.ico: the item's current icon as a file
// whose modification time is the moment of the request.
void icon(SNICache& cache, api::SNIEngine& engine, const std::string& format, const http::Request& req,
          http::Response& res) {
  http::logRequest(req);
  const std::string sid = req.param("sid");
  const Proxy proxy = getSNICache(cache, engine, sid);
  if (!proxy) {
    ZLOG(main, info, "{} can't find SNI sid={}", req.path(), quote(sid));
    http::sendEmpty(res, 502);
    return;
  }
  auto data = proxy->IconData(format);
  if (!data) {
    ZLOG(main, info, "{} icon fetch failed: sid={} format={} err={}", req.path(), quote(sid), format, data.error());
    res.send(502, data.error() + "\n");
    return;
  }
  ZLOG(main, debug, "{} success: sid={} format={} bytes={}", req.path(), quote(sid), format, data->size());
  http::serveContent(req, res, "icon." + format, std::time(nullptr), *data);
}

// A stream of lines: headers and the first line leave together, each line is
// flushed on its own, and the stream ends when the client goes away.
template <class Record>
void stream(http::Response& res, std::unique_ptr<api::Feed<Record>> feed,
            std::function<std::string(const Record&)> format) {
  if (!feed) {  // an engine that cannot follow the tray: an empty, ended stream
    http::sendEmpty(res, 200);
    return;
  }
  res.setHeader("Content-Type", "text/plain");
  res.stream(std::make_shared<FeedStream<Record>>(std::move(feed), std::move(format)));
}

}  // namespace

void addRoutes(http::Routes& routes, api::SNIEngine& engine) {
  auto cache = std::make_shared<SNICache>();
  api::SNIEngine* e = &engine;

  routes.add("/sni/list", [e](http::Request& req, http::Response& res) {
    http::logRequest(req);
    auto names = nlohmann::ordered_json::array();
    for (auto& n : e->ListNames()) names.push_back(std::move(n));
    http::sendJSON(res, 200, names, false);
  });

  routes.add("/sni/active", [cache, e](http::Request& req, http::Response& res) {
    http::logRequest(req);
    const Proxy proxy = lookup(*cache, *e, req, res);
    if (!proxy) return;
    proxy->Active();
    ZLOG(main, debug, "/sni/active success: sid={}", quote(req.param("sid")));
    http::sendEmpty(res, 200);
  });

  routes.add("/sni/menu_layout", [cache, e](http::Request& req, http::Response& res) {
    http::logRequest(req);
    const Proxy proxy = lookup(*cache, *e, req, res);
    if (!proxy) return;
    ZLOG(main, debug, "/sni/menu_layout success: sid={}", quote(req.param("sid")));
    nlohmann::ordered_json out;  // null when the menu has no entries besides its root
    if (auto layout = proxy->MenuLayout()) {
      out = nlohmann::ordered_json::array();
      for (const auto& entry : *layout) out.push_back(api::toJSON(entry));
    }
    http::sendJSON(res, 200, out, false);
  });

  routes.add("/sni/click_menu", [cache, e](http::Request& req, http::Response& res) {
    http::logRequest(req);
    const Proxy proxy = lookup(*cache, *e, req, res);
    if (!proxy) return;
    const std::int32_t mid = http::getUIN32(req, "mid");
    ZLOG(main, info, "/sni/click_menu dispatch: sid={} mid={}", quote(req.param("sid")), mid);
    proxy->MenuClicked(mid);
    http::sendEmpty(res, 200);
  });

  for (const auto& [path, format] : {std::pair{"/sni/icon", "png"}, {"/sni/icon.png", "png"}, {"/sni/icon.ico", "ico"}})
    routes.add(path, [cache, e, format = std::string(format)](http::Request& req, http::Response& res) {
      icon(*cache, *e, format, req, res);
    });

  routes.add("/sni/title", [cache, e](http::Request& req, http::Response& res) {
    http::logRequest(req);
    const Proxy proxy = lookup(*cache, *e, req, res);
    if (!proxy) return;
    const std::string sid = quote(req.param("sid"));
    ZLOG(main, debug, "/sni/title success: sid={}", sid);
    // The proxy is still made (the route answers 502 for an unknown item), but its
    // title is not sent: a deliberate workaround that the second line records.
    ZLOG(main, debug, "/sni/title will return empty string due to workaround: sid={}", sid);
    http::sendJSON(res, 200, "", false);
  });

  // Every arrival and departure from the moment of the request on; no snapshot.
  routes.add("/sni/events/new", [e](http::Request& req, http::Response& res) {
    http::logRequest(req);
    stream<api::SNIEvent>(res, e->Subscribe(),
                          [](const api::SNIEvent& ev) { return http::encodeJSON(api::toJSON(ev)); });
  });

  // The member names of the item's own signals (NewIcon, NewMenu, ...), one per line.
  routes.add("/sni/events/changed", [cache, e](http::Request& req, http::Response& res) {
    http::logRequest(req);
    const Proxy proxy = lookup(*cache, *e, req, res);
    if (!proxy) return;
    stream<std::string>(res, proxy->Watch(), [](const std::string& name) { return name + "\n"; });
  });
}

}  // namespace zel::sni
