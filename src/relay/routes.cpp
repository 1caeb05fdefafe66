/*
 * Serves the client relay routes. /client/switch and /client/screenshot share one ClientURL:
 * switch stores the cid parameter, and screenshot reads it and streams the client's screenshot
 * through a ReplySink. /dnd/drop passes the file_path, win and client_id parameters to DoDrop and
 * answers 200 or 400.
 */
#include "relay/routes.h"

#include <memory>

#include "core/log.h"
#include "core/quote.h"
#include "http/reply.h"
#include "relay/client.h"
#include "relay/drop.h"

namespace zel::relay {
namespace {

using http::Request;
using http::Response;

void clientSwitch(Request& req, Response& res, ClientURL& current) {
  http::logRequest(req);
  std::string cid = req.param("cid");
  ZLOG(main, debug, "/client/switch set current_client_url={}", quote(cid));
  // The cid is stored as given. An empty cid means no client, so screenshots answer 404 until the
  // next switch.
  current.set(std::move(cid));
  http::sendEmpty(res, 200);
}

// Copies the client's body into our reply as it arrives.
class ReplySink : public FetchSink {
 public:
  explicit ReplySink(Response& res) : res_(res) {}
  void onHead(std::string_view statusText, std::int64_t) override {
    ZLOG(main, debug, "/client/screenshot proxy response: status={}", statusText);
  }
  bool onData(std::string_view data) override {
    if (data.empty()) return true;
    wrote_ = true;
    // Once a write fails, the flag stays set. Returning false makes the body callback report a
    // short write, which stops the transfer.
    if (!res_.write(data)) readerGone_ = true;
    return !readerGone_;
  }
  bool cancelled() override {
    // This is polled from fetch's progress callback even while nothing arrives. Once set, it stays
    // true, so a stalled transfer stops as soon as our reader leaves.
    if (!readerGone_ && res_.cancelled()) readerGone_ = true;
    return readerGone_;
  }
  bool wrote() const { return wrote_; }
  bool readerGone() const { return readerGone_; }

 private:
  Response& res_;
  bool wrote_ = false;
  bool readerGone_ = false;
};

void clientScreenshot(Request& req, Response& res, const ClientURL& current) {
  http::logRequest(req);
  const std::string base = current.get();
  if (base.empty()) {
    ZLOG(main, warn, "/client/screenshot rejected: no connected client");
    http::sendText(res, 404, "No any connected client");
    return;
  }
  const std::string target = screenshotAddress(base);
  ZLOG(main, debug, "/client/screenshot proxy target={}", target);

  // The client's status is not passed on: once its head is in, we answer 200.
  ReplySink sink(res);
  FetchResult r = fetch(target, sink);
  if (r.error.empty()) {
    // A completed fetch with an empty body has sent nothing yet, so an empty 200 is still owed.
    if (!sink.wrote()) http::sendEmpty(res, 200);
    return;
  }
  if (r.headDone && sink.readerGone()) return;  // our own client left; nobody to tell
  if (!sink.wrote()) {
    // Nothing went out yet, so the failure can still be told plainly.
    ZLOG(main, warn, "/client/screenshot proxy failed: {}", r.error);
    // With no body bytes sent, the client's failure becomes a plain 502 rather than a partial
    // reply.
    http::sendEmpty(res, 502);
    return;
  }
  // A body cut short must not look complete: a truncated image is not a screenshot.
  ZLOG(main, warn, "/client/screenshot proxy copy failed: {}", r.error);
  // Body bytes have already gone out, so the reply is broken off instead of finished normally.
  res.abort();
}

void dndDrop(Request& req, Response& res, const Settings& settings) {
  http::logRequest(req);
  const std::vector<std::string> files = req.params("file_path");
  const std::string wid = req.param("win");
  const std::string clientID = req.param("client_id");
  ZLOG(main, debug, "/dnd/drop params: client_id={} win={} files={}", quote(clientID), quote(wid),
       files.size());

  auto done = DoDrop(settings, clientID, files, wid);
  if (!done) {
    ZLOG(main, warn, "/dnd/drop failed: DROP FAILED client_id={} win={} err={}", quote(clientID),
         quote(wid), done.error());
    // Every DoDrop failure, whether a bad id, a path outside the client directory, a missing file
    // or a failing tool, answers 400; the cause appears only in the log.
    http::sendEmpty(res, 400);
    return;
  }
  ZLOG(main, info, "/dnd/drop success: client_id={} win={} files={}", quote(clientID), quote(wid),
       files.size());
  http::sendEmpty(res, 200);
}

}  // namespace

void addRoutes(http::Routes& routes, const Settings& settings) {
  // One ClientURL is captured by both handlers, so a switch is seen by every later screenshot
  // request.
  auto current = std::make_shared<ClientURL>();
  routes.add("/client/switch", [current](Request& req, Response& res) { clientSwitch(req, res, *current); });
  routes.add("/client/screenshot",
             [current](Request& req, Response& res) { clientScreenshot(req, res, *current); });
  routes.add("/dnd/drop", [settings](Request& req, Response& res) { dndDrop(req, res, settings); });
}

}  // namespace zel::relay
