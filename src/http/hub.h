// The stream hub: the loop's side of a stream, from the handler's hand-over to
// the last chunk or the client's departure. Internal to src/http.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/stream.h"

namespace zel::http {

class Connection;

// What the handler's reply hands over with its source.
struct StreamStart {
  std::shared_ptr<StreamSource> source;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  bool http10 = false;
  bool headOnly = false;   // a HEAD request: the head goes out, records do not
  bool keepAlive = true;
  bool headSent = false;   // the handler's own writes already sent the head
  bool chunked = false;    // with headSent: the framing those writes chose
};

// Runs the stream on the connection; called on the connection's loop after
// its handler returned. The connection belongs to the stream from then on.
void startStream(std::shared_ptr<Connection> c, StreamStart s);

namespace detail {

// The target of a StreamWaker: one running stream.
class StreamTarget {
 public:
  virtual ~StreamTarget() = default;
  // Schedules a pull on the loop; any thread, never blocks.
  virtual void wake() = 0;
  // The loop the stream runs on.
  virtual boost::asio::any_io_executor loop() const = 0;

 protected:
  static StreamWaker waker(std::weak_ptr<StreamTarget> t) { return StreamWaker(std::move(t)); }
};

}  // namespace detail
}  // namespace zel::http
