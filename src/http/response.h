// What a handler writes a reply through. The connection owns the socket.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::http {

class Response {
 public:
  virtual ~Response() = default;

  // Headers are sent with the first write or with send(); later changes are ignored.
  void setHeader(std::string name, std::string value);
  std::string header(std::string_view name) const;
  void removeHeader(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // A complete reply with a Content-Length. Without a Content-Type header, a
  // non-empty body gets the type sniffed from its first 512 bytes.
  virtual void send(unsigned status, std::string_view body) = 0;

  // Status for a reply written with write(); 200 when never set.
  virtual void setStatus(unsigned status) = 0;
  // Appends to a chunked reply and sends it at once; the status line and headers
  // go out with the first data. Without a Content-Type the first 512 bytes are held
  // back for sniffing (flush() sends them). False once the client is gone.
  virtual bool write(std::string_view data) = 0;
  virtual bool flush() = 0;

  // True once the client has gone away.
  virtual bool cancelled() = 0;
  // Waits up to d; true as soon as the client has gone away.
  virtual bool waitCancelled(std::chrono::milliseconds d) = 0;

  // True once send() or write() has produced output or been decided.
  virtual bool started() const = 0;

  // Gives up a reply whose body cannot be completed (its source failed midway):
  // nothing more is sent and the connection closes without ending the body, so
  // the client sees a cut transfer instead of a complete reply.
  virtual void abort() = 0;

 protected:
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace zel::http
