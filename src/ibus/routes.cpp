#include "ibus/routes.h"

#include <chrono>
#include <cstdint>
#include <fmt/format.h>

#include "core/log.h"
#include "core/quote.h"
#include "http/params.h"
#include "http/reply.h"

namespace zel::ibus {

namespace {

void cursorEvents(api::IMEngine& engine, http::Request& req, http::Response& res) {
  http::logRequest(req);
  res.setHeader("Content-Type", "text/plain");
  // Nothing goes out, not even the headers, until the first position is known.
  std::int64_t lastX = -1, lastY = -1;
  for (;;) {
    if (res.waitCancelled(std::chrono::milliseconds(50))) return;
    auto ic = engine.FocusIC();
    if (!ic) continue;
    const api::Rect r = ic->GetCursorRect();
    if (r.X == lastX && r.Y == lastY) continue;
    res.write(fmt::format("{},{}\n", r.X, r.Y));
    lastX = r.X;
    lastY = r.Y;
  }
}

}  // namespace

void addRoutes(http::Routes& routes, api::IMEngine& engine) {
  // The commit lookup: the context with the window id, else the last active one.
  auto queryIC = [&engine](const http::Request& req) -> std::shared_ptr<api::InputContext> {
    const auto xid = static_cast<std::uint32_t>(http::getUIN32(req, "xid"));
    if (auto ic = engine.QueryIC(xid)) return ic;
    return engine.FocusIC();
  };

  routes.add("/im/cursor_events",
             [&engine](http::Request& req, http::Response& res) { cursorEvents(engine, req, res); });

  routes.add("/im/commit", [queryIC](http::Request& req, http::Response& res) {
    http::logRequest(req);
    const std::string text = req.param("text");
    auto ic = queryIC(req);
    if (!ic) {
      http::sendEmpty(res, 404);
      ZLOG(main, warn, "/im/commit failed: COMMIT BUT NO IC!; no input context text={}", quote(text));
      return;
    }
    ZLOG(main, debug, "/im/commit success: text={}", quote(text));
    ic->CommitText(text);
    http::sendEmpty(res, 200);
  });
}

}  // namespace zel::ibus
