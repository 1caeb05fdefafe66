// /app/restart: asks the container's init service, over its unix socket, to
// restart the app environment.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "apps/handlers.h"
#include "core/files.h"
#include "core/log.h"
#include "core/quote.h"
#include "http/reply.h"

namespace zel::apps {

namespace {

constexpr long kTimeoutMs = 5000;
constexpr size_t kMaxRefusalBody = 4096;
constexpr const char* kStopURL = "http://any/stop_my_self";

struct Exchange {
  CURL* curl = nullptr;
  std::string statusText;  // status line of the last reply, without the version
  long code = 0;           // its status code
  std::string body;        // at most kMaxRefusalBody bytes of a refusal
  bool stopped = false;    // we ended the transfer on purpose
};

long responseCode(CURL* c) {
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    ex->statusText = std::string(rest);
    ex->code = std::atol(ex->statusText.c_str());
  } else if ((line == "\r\n" || line == "\n") && ex->code >= 200 && ex->code <= 299) {
    // The status line and headers of an acceptance are all we need: the
    // service may take its time over the body, or never end it.
    ex->stopped = true;
    return 0;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long code = responseCode(ex->curl);
  if (code >= 200 && code <= 299) {
    // Accepted: the body is of no interest.
    ex->stopped = true;
    return 0;
  }
  size_t len = size * n;
  size_t take = std::min(len, kMaxRefusalBody - ex->body.size());
  ex->body.append(data, take);
  if (ex->body.size() >= kMaxRefusalBody) {
    ex->stopped = true;
    return 0;
  }
  return len;
}

void handleRestart(const std::string& socket, http::Request& req, http::Response& res) {
  http::logRequest(req);
  if (!http::checkMethod(req, res, {"POST"})) return;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    const std::string err = "curl: cannot create a handle";
    ZLOG(main, warn, "/app/restart request create failed: {}", err);
    http::sendText(res, 502, err);
    return;
  }
  Exchange ex;
  ex.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, kStopURL);
  // Every connection, redirected ones too, goes to the init socket.
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // The init service reads the Host header only as a placeholder.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, "Host: any"),
                                                                       curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.stopped)) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    long osErr = 0;
    if (rc == CURLE_COULDNT_CONNECT && curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr != 0) {
      // curl names the placeholder host; the socket and the system's reason say more.
      reason = "dial unix " + socket + ": connect: " + errnoText(static_cast<int>(osErr));
    }
    std::string err = std::string("Get \"") + kStopURL + "\": " + reason;
    ZLOG(main, warn, "/app/restart stop_my_self failed: socket={} err={}", quote(socket), err);
    http::sendText(res, 502, err);
    return;
  }
  long code = responseCode(c);
  if (code >= 200 && code <= 299) {
    ZLOG(main, info, "/app/restart stop_my_self accepted: status={}", ex.statusText);
    http::sendJSON(res, 200, nlohmann::ordered_json{{"restarting", true}});
    return;
  }
  ZLOG(main, warn, "/app/restart stop_my_self rejected: status={} body={}", ex.statusText, quote(trimSpace(ex.body)));
  http::sendText(res, 502, "stop_my_self failed: " + ex.statusText);
}

}  // namespace

void addRestartRoute(http::Routes& routes, const Settings& s) {
  routes.add("/app/restart", [socket = s.initSocket()](http::Request& req, http::Response& res) {
    handleRestart(socket, req, res);
  });
}

}  // namespace zel::apps
