// The current client's URL and the screenshot fetch from that client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zel::relay {

// The URL under which the current client can be reached; empty while no client
// is connected. Readers see the old or the new URL whole, never a mix.
class ClientURL {
 public:
  std::string get() const;
  void set(std::string url);

 private:
  mutable std::mutex mu_;
  std::string url_;
};

// The client's screenshot address: "/s/pwo/screenshot" joined onto the base
// URL's path (cleaned, one slash between), query and fragment kept. "" when the
// base does not parse as an absolute URL; no scheme is ever guessed.
std::string screenshotAddress(std::string_view base);

// Receives the client's reply while it arrives.
class FetchSink {
 public:
  virtual ~FetchSink() = default;
  // The final reply's head is in; statusText is its code and reason ("200 OK"),
  // contentLength the body length it announced, or -1 when it announced none.
  virtual void onHead(std::string_view statusText, std::int64_t contentLength) = 0;
  // A piece of the body; false stops the transfer.
  virtual bool onData(std::string_view data) = 0;
  // True when whoever waits for the body has gone away.
  virtual bool cancelled() = 0;
};

struct FetchResult {
  bool headDone = false;  // onHead ran: the body (possibly cut short) followed
  std::string error;      // why the transfer failed; "" when it completed
};

struct FetchOptions {
  // The most bytes handed to onData at once (what one read of the body gives);
  // 0 leaves libcurl's default.
  std::size_t blockSize = 0;
  // A proxy for every hop instead of the environment's choice; "" = the environment's.
  std::string proxy;
};

// GETs url over http or https: redirects followed (at most 10), proxy from the
// environment, 30 s to connect, no overall limit, no request headers of our own.
// The body goes to the sink as it arrives and is never held whole.
FetchResult fetch(const std::string& url, FetchSink& sink, const FetchOptions& opts = {});

}  // namespace zel::relay
