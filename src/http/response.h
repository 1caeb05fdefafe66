// What a handler writes a reply through. The connection owns the socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::http {

class StreamSource;

class Response {
 public:
  virtual ~Response() = default;

  // Headers are sent with the first write or with send(); later changes are ignored.
  void setHeader(std::string name, std::string value);
  std::string header(std::string_view name) const;
  void removeHeader(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // A complete reply: with a Content-Length when the body is short (2 KiB at
  // most) or the handler set one, else chunked. Without a Content-Type header, a
  // non-empty body gets the type sniffed from its first 512 bytes.
  virtual void send(unsigned status, std::string_view body) = 0;

  // Status for a reply written with write(); 200 when never set.
  virtual void setStatus(unsigned status) = 0;
  // Appends to the reply. With a Content-Type set, the data goes out at once
  // (chunked; the status line and headers with the first data). Without one, the
  // first 2 KiB are held back for sniffing and framing: a reply that ends within
  // them goes out whole with a Content-Length, as with send(); flush() sends what
  // is held. False once the client is gone.
  virtual bool write(std::string_view data) = 0;
  virtual bool flush() = 0;

  // Hands the rest of the reply to the server's loop and lets the handler return
  // at once: the loop writes the source's records as they become ready, one
  // flushed chunk each, the status and headers set so far going out with the
  // first (see http/stream.h). Ignored after send().
  virtual void stream(std::shared_ptr<StreamSource> source) = 0;

  // True once the client has gone away. (For a handler that writes its stream
  // itself and so keeps its thread; a source given to stream() is told instead.)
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
