#include "ibus/routes.h"

#include <cstdint>
#include <memory>

#include "core/log.h"
#include "core/quote.h"
#include "http/params.h"
#include "http/reply.h"
#include "ibus/cursor_stream.h"

namespace zel::ibus {

void addRoutes(http::Routes& routes, api::IMEngine& engine) {
  // The commit lookup: the context with the window id, else the last active one.
  auto queryIC = [&engine](const http::Request& req) -> std::shared_ptr<api::InputContext> {
    const auto xid = static_cast<std::uint32_t>(http::getUIN32(req, "xid"));
    if (auto ic = engine.QueryIC(xid)) return ic;
    return engine.FocusIC();
  };

  // Every cursor stream is served by one shared feed; the handler only hands
  // the stream to the server's loop.
  auto feed = std::make_shared<CursorFeed>(engine);
  routes.add("/im/cursor_events", [feed](http::Request& req, http::Response& res) {
    http::logRequest(req);
    // Nothing goes out, not even the headers, until the first position is known.
    res.setHeader("Content-Type", "text/plain");
    res.stream(feed->open());
  });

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
