#include "relay/client.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "core/paths.h"
#include "core/quote.h"

namespace zel::relay {

std::string ClientURL::get() const {
  std::lock_guard lk(mu_);
  return url_;
}

void ClientURL::set(std::string url) {
  std::lock_guard lk(mu_);
  url_ = std::move(url);
}

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using CurlText = std::unique_ptr<char, TextFree>;

void globalInit() {
  // curl_global_init is not safe to race with other threads' first easy handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the header callback learns about each reply in a redirect chain.
struct Transfer {
  Transfer(FetchSink& s, CURL* h) : sink(s), handle(h) {}
  FetchSink& sink;
  CURL* handle;
  int code = 0;
  std::string statusText;
  bool sawLocation = false;
  bool headDone = false;
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The body length the current reply announced; -1 when none (chunked or close-delimited).
std::int64_t announcedLength(const Transfer& t) {
  curl_off_t len = -1;
  if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return -1;
  return len < 0 ? -1 : static_cast<std::int64_t>(len);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);

  if (text.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the part after the protocol is the status text.
    auto sp = text.find(' ');
    t.statusText = sp == std::string_view::npos ? "" : trimSpace(text.substr(sp + 1));
    t.code = 0;
    std::from_chars(t.statusText.data(), t.statusText.data() + t.statusText.size(), t.code);
    t.sawLocation = false;
  } else if (startsWithNoCase(text, "location:")) {
    t.sawLocation = true;
  } else if (text.empty()) {
    // End of one reply's head. Interim replies and redirects that curl follows
    // are not the answer; the first other head is.
    bool interim = t.code >= 100 && t.code < 200;
    bool redirect = t.code >= 300 && t.code < 400 && t.sawLocation;
    if (!interim && !redirect && !t.headDone) {
      t.headDone = true;
      t.sink.onHead(t.statusText, announcedLength(t));
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.headDone) {  // a head without a blank line cannot happen, but never lose the status
    t.headDone = true;
    t.sink.onHead(t.statusText, announcedLength(t));
  }
  return t.sink.onData(std::string_view(data, size * n)) ? size * n : 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.sink.cancelled() ? 1 : 0;
}

}  // namespace

std::string screenshotAddress(std::string_view base) {
  globalInit();
  UrlPtr u(curl_url());
  if (!u) return "";
  std::string b(base);
  // No CURLU_GUESS_SCHEME and no CURLU_DEFAULT_SCHEME: a URL without a scheme does not parse.
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";

  char* raw = nullptr;
  std::string path;
  if (curl_url_get(u.get(), CURLUPART_PATH, &raw, 0) == CURLUE_OK) {
    CurlText p(raw);
    path = p.get();
  }
  // The path is kept in its escaped form, so escapes such as %2F survive the join.
  std::string joined = joinPath(path.starts_with('/') ? path : "/" + path, "s/pwo/screenshot");
  if (curl_url_set(u.get(), CURLUPART_PATH, joined.c_str(), 0) != CURLUE_OK) return "";

  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  CurlText full(raw);
  return full.get();
}

FetchResult fetch(const std::string& url, FetchSink& sink, const FetchOptions& opts) {
  FetchResult r;
  auto fail = [&](std::string_view why) {
    r.error = "Get " + quote(url) + ": " + std::string(why);
    return r;
  };
  if (url.empty()) return fail("unsupported protocol scheme \"\"");

  globalInit();
  CurlPtr c(curl_easy_init());
  if (!c) return fail("cannot make an HTTP client");

  CURL* h = c.get();
  Transfer t(sink, h);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only the web: a client URL must never make us read files or speak other protocols,
  // neither directly nor through a redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  if (opts.blockSize) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(opts.blockSize));
  if (!opts.proxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, opts.proxy.c_str());
  // A proxy's CONNECT reply is not the client's head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress calls come even while nothing arrives, so a departed reader stops a stalled transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  r.headDone = t.headDone;
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    fail(why);
  }
  return r;
}

}  // namespace zel::relay
