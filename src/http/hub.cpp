// The loop's side of a stream: pulls records when woken, writes each as one
// chunk (gathered into one write when several are ready), and watches the
// socket for the client's departure. Everything here runs on the connection's
// loop, except wake().
#include "http/hub.h"

#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/log.h"
#include "http/connection.h"
#include "http/sniff.h"
#include "http/wire.h"

namespace zel::http {
namespace {

// Bytes of records gathered before they are written.
constexpr std::size_t kBatch = 64 * 1024;
// Bytes a client may send during a stream that are kept as the start of its next
// request; beyond them the connection ends with the stream.
constexpr std::size_t kKeepAhead = 16 * 1024;

class StreamConn final : public detail::StreamTarget, public std::enable_shared_from_this<StreamConn> {
 public:
  StreamConn(std::shared_ptr<Connection> c, StreamStart s)
      : c_(std::move(c)),
        loop_(c_->ex),
        s_(std::move(s)),
        source_(std::move(s_.source)),
        headSent_(s_.headSent),
        chunked_(s_.chunked) {}

  void begin() {
    try {
      source_->start(waker(weak_from_this()));
    } catch (const std::exception& e) {
      ZLOG(main, error, "stream failed: {}", e.what());
      return finish(Why::Failed);
    }
    watch();
    pump();
  }

  void wake() override {
    if (wakeQueued_.exchange(true, std::memory_order_acq_rel)) return;
    net::post(loop_, [self = shared_from_this()] {
      if (self->done_) return;
      self->wakeQueued_.store(false, std::memory_order_release);
      self->pump();
    });
  }

  boost::asio::any_io_executor loop() const override { return loop_; }

 private:
  enum class Why { Ended, Gone, Failed };

  void pump() {
    if (done_ || writing_) return;  // a write in progress pumps again when it completes
    try {
      std::string rec;
      while (!ended_ && out_.size() < kBatch) {
        rec.clear();
        auto r = source_->pull(rec);
        if (r == StreamSource::Pull::Idle) break;
        if (r == StreamSource::Pull::End) {
          ended_ = true;
          end();
          break;
        }
        record(rec);
      }
    } catch (const std::exception& e) {
      ZLOG(main, error, "stream failed: {}", e.what());
      return finish(Why::Failed);
    }
    if (out_.empty()) {
      if (ended_) finish(Why::Ended);
      return;
    }
    writing_ = true;
    net::async_write(c_->sock, net::buffer(out_),
                     net::bind_executor(loop_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->written(ec);
                     }));
  }

  void written(boost::system::error_code ec) {
    writing_ = false;
    if (out_.capacity() > 1024) {
      std::string().swap(out_);  // an idle stream keeps no write buffer
    } else {
      out_.clear();
    }
    if (done_) return;
    if (ec) return finish(Why::Gone);
    if (ended_) return finish(Why::Ended);
    pump();
  }

  bool hasType() const {
    for (auto& [k, v] : s_.headers)
      if (::strcasecmp(k.c_str(), "Content-Type") == 0) return true;
    return false;
  }

  void sendHead(wire::Framing framing) {
    wire::Head h{.status = s_.status, .http10 = s_.http10, .keepAlive = s_.keepAlive, .framing = framing};
    out_ += wire::formatHead(h, s_.headers);
    s_.keepAlive = h.keepAlive;
    chunked_ = h.framing == wire::Framing::Chunked;
    headSent_ = true;
    decltype(s_.headers)().swap(s_.headers);
  }

  void record(const std::string& rec) {
    if (!headSent_) {
      if (!hasType()) s_.headers.emplace_back("Content-Type", sniffContentType(rec));
      sendHead(s_.headOnly ? wire::Framing::NoBody : wire::Framing::Chunked);
    }
    if (s_.headOnly) return;
    if (chunked_) {
      wire::appendChunk(out_, rec);
    } else {
      out_ += rec;
    }
  }

  void end() {
    if (!headSent_) {
      sendHead(wire::Framing::Length);  // no record at all: an empty reply
    } else if (chunked_) {
      out_ += wire::kLastChunk;
    } else if (!s_.headOnly) {
      s_.keepAlive = false;  // the body ends with the connection
    }
  }

  void watch() {
    c_->sock.async_wait(tcp::socket::wait_read,
                        net::bind_executor(loop_, [self = shared_from_this()](boost::system::error_code ec) {
                          self->readable(ec);
                        }));
  }

  // The socket is readable: the client left (end of input, reset), or sent bytes
  // that belong to a next request.
  void readable(boost::system::error_code ec) {
    if (done_) return;
    if (ec) return finish(Why::Gone);
    char tmp[4096];
    for (;;) {
      const ssize_t n = ::recv(c_->fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        keep(tmp, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return finish(Why::Gone);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return finish(Why::Gone);
    }
    watch();
  }

  void keep(const char* p, std::size_t n) {
    auto& b = c_->buf;
    if (!c_->reusable || b.size() + n > kKeepAhead) {
      c_->reusable = false;
      return;
    }
    auto room = b.prepare(n);
    std::memcpy(room.data(), p, n);
    b.commit(n);
  }

  void finish(Why why) {
    if (done_) return;
    done_ = true;
    wakeQueued_.store(true, std::memory_order_release);  // later wakes post nothing
    auto src = std::move(source_);
    try {
      src->stop();
    } catch (const std::exception& e) {
      ZLOG(main, error, "stream stop failed: {}", e.what());
    }
    src.reset();
    boost::system::error_code ig;
    c_->sock.cancel(ig);  // ends the departure watch
    auto c = std::move(c_);
    if (why == Why::Ended && s_.keepAlive && c->reusable && !c->broken) {
      c->trimBuffer();
      startConnection(std::move(c));
    } else {
      c->close();
    }
  }

  std::shared_ptr<Connection> c_;
  LoopExecutor loop_;
  StreamStart s_;
  std::shared_ptr<StreamSource> source_;
  std::string out_;
  bool headSent_, chunked_;
  bool writing_ = false, ended_ = false, done_ = false;
  std::atomic<bool> wakeQueued_{false};
};

}  // namespace

void startStream(std::shared_ptr<Connection> c, StreamStart s) {
  std::shared_ptr<StreamConn> sc(new StreamConn(std::move(c), std::move(s)));
  sc->begin();
}

}  // namespace zel::http
