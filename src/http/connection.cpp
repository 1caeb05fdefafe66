// The connection coroutine and the blocking side a handler sees (its request
// body and its reply), which run on a handler thread while the coroutine waits.
#include "http/connection.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>

#include "core/log.h"
#include "core/paths.h"
#include "http/hub.h"
#include "http/parser.h"
#include "http/request.h"
#include "http/response.h"
#include "http/sniff.h"
#include "http/wire.h"

namespace zel::http {
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {

// Request line and headers together; larger requests are refused with 431.
constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
// Beast sizes each socket read by the buffer's free room: a roomy buffer while a
// handler reads a body lets an upload arrive in large reads.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
// What an idle connection keeps of its read buffer between requests.
constexpr std::size_t kIdleBuffer = 4096;

std::string pathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The canonical form of a request path: cleaned, but a trailing slash stays.
std::string cleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string q = p.front() == '/' ? p : "/" + p;
  std::string np = cleanPath(q);
  if (q.back() == '/' && np != "/") np += '/';
  return np;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view fieldValue(const Fields& fields, std::string_view name) {
  for (auto& [k, v] : fields)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

// The socket as a handler thread uses it: plain blocking reads and writes on the
// descriptor (which is non-blocking, so a wait is a poll), outside the loop.
class FdStream {
 public:
  using executor_type = net::any_io_executor;  // never used: the stream is synchronous
  explicit FdStream(int fd) : fd_(fd) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return transfer(buffers, ec, POLLIN, [this](void* p, std::size_t n) { return ::recv(fd_, p, n, 0); });
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return transfer(buffers, ec, POLLOUT,
                    [this](const void* p, std::size_t n) { return ::send(fd_, p, n, MSG_NOSIGNAL); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Buffers, class Op>
  std::size_t transfer(const Buffers& buffers, boost::system::error_code& ec, short wait, Op op) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      if (it->size() == 0) continue;
      for (;;) {
        const ssize_t n = op(it->data(), it->size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
        pollfd p{fd_, wait, 0};
        ::poll(&p, 1, -1);
      }
    }
    return 0;
  }

  int fd_;
};

// The request body, read from the socket as the handler asks for it.
class Body : public BodySource {
 public:
  Body(Connection& c, RequestParser& p, bool expect100) : c_(c), p_(p), expect100_(expect100) {}

  std::expected<std::size_t, std::string> read(char* out, std::size_t n) override {
    if (p_.is_done() || n == 0) return 0;
    if (failed_) return std::unexpected(*failed_);
    if (expect100_) {
      expect100_ = false;
      if (!c_.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return fail("write: broken pipe");
    }
    if (c_.buf.capacity() < kBodyReadRoom) c_.buf.reserve(kBodyReadRoom);
    while (!p_.is_done()) {
      p_.setOutput(out, n);
      beast::error_code ec;
      FdStream stream(c_.fd);
      bhttp::read_some(stream, c_.buf, p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = n - p_.room();
      p_.setOutput(nullptr, 0);
      if (ec) {
        if (got) return got;  // the error comes with the next read
        if (ec == bhttp::error::partial_message || ec == net::error::eof || ec == bhttp::error::end_of_stream)
          return fail("unexpected EOF");
        return fail(ec.message());
      }
      if (got) return got;
    }
    return 0;
  }

  bool done() const { return p_.is_done(); }

 private:
  std::unexpected<std::string> fail(std::string msg) {
    failed_ = msg;
    return std::unexpected(std::move(msg));
  }

  Connection& c_;
  RequestParser& p_;
  bool expect100_;
  std::optional<std::string> failed_;
};

// What the connection does once the handler returned.
struct Outcome {
  bool again = false;                 // the connection can carry another request
  bool bodyDone = true;               // the request's body was read to its end
  std::optional<StreamStart> stream;  // the loop takes over the reply
};

// The reply of a handler, written from the handler's thread.
class Reply : public Response {
 public:
  Reply(Connection& c, const Body& body, bool head, bool http10, bool keepAlive)
      : c_(c), body_(body), head_(head), http10_(http10), keepAlive_(keepAlive) {}

  void send(unsigned status, std::string_view body) override {
    if (started_) return;
    started_ = done_ = true;
    status_ = status;
    if (header("Content-Type").empty() && !body.empty()) setHeader("Content-Type", sniffContentType(body));
    wire::Head h = head();
    if (body.size() <= wire::kShortReply || !header("Content-Length").empty()) {
      h.length = body.size();
    } else {
      h.framing = head_ ? wire::Framing::NoBody : wire::Framing::Chunked;
    }
    std::string out = format(h);
    if (!head_) {
      if (chunked_) {
        wire::appendChunk(out, body);
        out += wire::kLastChunk;
        chunked_ = false;  // complete
      } else {
        out.append(body);
      }
    }
    c_.writeAll(out);
  }

  void setStatus(unsigned status) override {
    if (!started_) status_ = status;
  }

  bool write(std::string_view data) override {
    if (c_.broken || aborted_ || done_) return false;
    started_ = true;
    if (headSent_) return sendBody(data);
    pending_.append(data);
    if (header("Content-Type").empty() && pending_.size() <= wire::kShortReply) return true;
    return flush();
  }

  bool flush() override {
    if (c_.broken || aborted_) return false;
    if (headSent_ || done_ || !started_) return true;
    if (header("Content-Type").empty() && !pending_.empty()) setHeader("Content-Type", sniffContentType(pending_));
    wire::Head h = head();
    h.framing = head_ ? wire::Framing::NoBody : wire::Framing::Chunked;
    std::string out = format(h);
    std::string held = std::move(pending_);
    pending_ = std::string();
    return c_.writeAll(out) && sendBody(held);
  }

  void stream(std::shared_ptr<StreamSource> source) override {
    if (done_ || aborted_ || stream_ || !source) return;
    stream_ = std::move(source);
    started_ = true;
  }

  bool cancelled() override { return peerGone(0); }

  bool waitCancelled(std::chrono::milliseconds d) override {
    return peerGone(static_cast<int>(std::clamp<std::int64_t>(d.count(), 0, INT32_MAX)));
  }

  bool started() const override { return started_; }

  void abort() override {
    aborted_ = true;
    started_ = true;
    keepAlive_ = false;
    pending_.clear();
    stream_.reset();
  }

  // The handler failed: 500 when nothing went out yet, and the connection closes.
  void failed() {
    keepAlive_ = false;
    if (stream_) {
      stream_.reset();
      started_ = headSent_;
    }
    if (!started_) {
      setHeader("Content-Type", "text/plain; charset=utf-8");
      send(500, "internal server error");
    }
  }

  void forceClose() { keepAlive_ = false; }

  // Completes the reply after the handler returned.
  Outcome finish() {
    if (aborted_) return {};  // no last chunk, no held-back bytes: the cut must show
    if (stream_) {
      if (!headSent_ && !pending_.empty()) flush();
      StreamStart s{.source = std::move(stream_),
                    .status = status_,
                    .headers = std::move(headers_),
                    .http10 = http10_,
                    .headOnly = head_,
                    .keepAlive = keepAlive_ && body_.done(),
                    .headSent = headSent_,
                    .chunked = chunked_};
      return {.again = false, .stream = std::move(s)};
    }
    if (!started_) {
      send(status_, "");
    } else if (!headSent_ && !done_) {
      // Nothing went out yet: the whole body is known, so it goes as one reply.
      std::string held = std::move(pending_);
      started_ = false;
      send(status_, held);
    } else if (chunked_) {
      c_.writeAll(wire::kLastChunk);
    }
    return {.again = keepAlive_ && !c_.broken};
  }

 private:
  wire::Head head() {
    // Request bytes left unread mean the connection cannot carry another request.
    if (!body_.done()) keepAlive_ = false;
    return wire::Head{.status = status_, .http10 = http10_, .keepAlive = keepAlive_};
  }

  std::string format(wire::Head& h) {
    std::string out = wire::formatHead(h, headers_);
    keepAlive_ = h.keepAlive;
    chunked_ = h.framing == wire::Framing::Chunked;
    headSent_ = true;
    return out;
  }

  bool sendBody(std::string_view data) {
    if (data.empty() || head_) return !c_.broken;
    if (!chunked_) return c_.writeAll(data);
    std::string out;
    wire::appendChunk(out, data);
    return c_.writeAll(out);
  }

  // The client went away: it closed or shut down its side, or the socket failed.
  bool peerGone(int timeoutMs) {
    if (c_.broken) return true;
    pollfd p{c_.fd, POLLRDHUP, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) c_.broken = true;
    return c_.broken;
  }

  Connection& c_;
  const Body& body_;
  bool head_, http10_, keepAlive_;
  unsigned status_ = 200;
  bool started_ = false, headSent_ = false, chunked_ = false, aborted_ = false;
  bool done_ = false;  // send() gave the whole reply
  std::string pending_;
  std::shared_ptr<StreamSource> stream_;
};

Outcome runHandler(const Handler& h, const std::string& path, Request& req, Reply& res, const Body& body) {
  try {
    h(req, res);
  } catch (const std::exception& e) {
    ZLOG(main, error, "{} handler failed: {}", path, e.what());
    res.failed();
  } catch (...) {
    ZLOG(main, error, "{} handler failed", path);
    res.failed();
  }
  if (!body.done()) res.forceClose();  // never drain an unread body of unknown size
  Outcome o = res.finish();
  o.bodyDone = body.done();
  return o;
}

struct Target {
  std::string path, rawQuery;
};

// Where a parsed head goes: to a handler, or to the server's own answer.
struct Routed {
  std::optional<Target> target;  // none: malformed (400)
  std::string redirect;          // the clean path, when the request's is not
  const Handler* handler = nullptr;
};

std::optional<Target> splitTarget(std::string_view t);

Routed routeOf(const Routes& routes, const RequestParser& parser) {
  Routed r;
  r.target = splitTarget(parser.target());
  if (!r.target) return r;
  std::string clean = cleanRequestPath(r.target->path);
  if (clean != r.target->path && parser.method() != "CONNECT") {
    r.redirect = std::move(clean);
  } else {
    r.handler = routes.find(r.target->path);
  }
  return r;
}

// One request that reached a handler, on a handler thread.
Outcome exchange(Connection& c, RequestParser& parser, const Target& t, const Handler& h) {
  const bool http10 = parser.version() < 11;
  bool expect100 = false;
  if (!http10) expect100 = beast::iequals(fieldValue(parser.fields(), "Expect"), "100-continue");
  Body body(c, parser, expect100);
  Request req(parser.method(), parser.target(), t.path, t.rawQuery, c.remote, std::move(parser.fields()), &body);
  Reply res(c, body, parser.method() == "HEAD", http10, parser.keep_alive());
  return runHandler(h, t.path, req, res, body);
}

std::unique_ptr<RequestParser> newParser() {
  auto p = std::make_unique<RequestParser>();
  p->header_limit(kHeaderLimit);
  p->body_limit(boost::none);  // each handler sets its own limit
  return p;
}

// Waits up to `wait` for a complete request head at the start of the
// connection's buffer and parses it, without consuming it: the head's length,
// or 0 when none is complete by then (what came stays in the buffer).
std::size_t nextHead(Connection& c, std::unique_ptr<RequestParser>& parser, std::chrono::microseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (c.buf.size() > 0) {
      parser = newParser();
      beast::error_code ec;
      const std::size_t n = parser->put(c.buf.data(), ec);
      if (!ec && parser->is_header_done()) return n;
      if (ec != bhttp::error::need_more) return 0;  // the loop answers what is wrong
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    const timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    pollfd p{c.fd, POLLIN | POLLRDHUP, 0};
    if (::ppoll(&p, 1, &ts, nullptr) <= 0) return 0;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return 0;  // the loop sees the end
    if (c.buf.size() >= kHeaderLimit) return 0;
    auto room = c.buf.prepare(4096);
    const ssize_t n = ::recv(c.fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n <= 0) return 0;
    c.buf.commit(static_cast<std::size_t>(n));
  }
}

// A connection whose client asks again soon after each reply (within this
// time, last time) keeps its handler thread: after the reply the thread waits up
// to this long for the next request and serves it, as on a connection of its own.
// Every other connection, and one whose client has been quiet this long, is on
// the loop and holds no thread. The way round through the loop (the loop woken by
// the request, a handler thread woken for it, the loop woken again after the
// reply) cost a client asking request after request a third of its rate at one
// connection and a third more CPU per request at 1,000 on the development VM. A
// new connection starts on the loop, so a flood of one-request connections never
// holds threads.
constexpr auto kHotWait = std::chrono::milliseconds(100);

// The handler's request, then the ones the client sends right after it.
Outcome serveHot(Connection& c, RequestParser& first, const Target& t, const Handler& h) {
  Outcome o = exchange(c, first, t, h);
  while (o.again && !o.stream && !c.broken) {
    std::unique_ptr<RequestParser> next;
    const std::size_t headLen = nextHead(c, next, c.hot ? kHotWait : std::chrono::milliseconds(0));
    if (headLen == 0) {
      if (c.buf.size() == 0) c.hot = false;  // the client was slower than the wait
      break;
    }
    Routed r = routeOf(*c.core.routes, *next);
    if (!r.handler) break;  // the server's own answers are written by the loop
    c.buf.consume(headLen);  // the body, if any, follows the head
    o = exchange(c, *next, *r.target, *r.handler);
    c.trimBuffer();
  }
  c.repliedAt = std::chrono::steady_clock::now();
  return o;
}

// Runs fn on the handler pool and resumes the coroutine on its loop. When fn
// says the connection waits for its client's next request, the coroutine is
// resumed only once that request (or the client's close) arrives: one wake-up of
// the loop instead of two.
template <class F>
auto onPool(Connection& c, F fn) {
  return net::async_initiate<const net::use_awaitable_t<>&, void()>(
      [&c](auto handler, F f) {
        auto work = net::make_work_guard(net::get_associated_executor(handler));
        c.core.pool.submit([&c, h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
          if (f()) {
            c.toLoop();  // nothing else uses the socket until the coroutine goes on
            if (!c.broken) {
              c.sock.async_wait(tcp::socket::wait_read,
                                net::bind_executor(work.get_executor(), [h = std::move(h)](boost::system::error_code) mutable {
                                  std::move(h)();
                                }));
              return;
            }
          }
          net::post(work.get_executor(), std::move(h));
        });
      },
      net::use_awaitable, std::move(fn));
}

// Closes after a reply that left request bytes unread: shutting our side first
// and draining briefly keeps the kernel from resetting the connection before the
// client has read the reply.
net::awaitable<void> lingerAndClose(std::shared_ptr<Connection> c) {
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  auto timer = std::make_shared<net::steady_timer>(c->ex, 500ms);
  timer->async_wait([c, timer](boost::system::error_code e) {
    boost::system::error_code ig;
    if (!e) c->sock.cancel(ig);
  });
  constexpr std::size_t kJunk = 16384;
  std::unique_ptr<char[]> junk(new char[kJunk]);
  std::size_t drained = 0;
  while (!ec && drained < (1u << 20)) {
    auto [e, n] = co_await c->sock.async_read_some(net::buffer(junk.get(), kJunk), net::as_tuple(net::use_awaitable));
    ec = e;
    drained += n;
  }
  timer->cancel();
  c->close();
}

// Closes after the last reply; a request body left unread is drained briefly.
net::awaitable<void> endConnection(std::shared_ptr<Connection> c, bool bodyDone) {
  if (!bodyDone) {
    co_await lingerAndClose(std::move(c));
    co_return;
  }
  boost::system::error_code ig;
  c->sock.shutdown(tcp::socket::shutdown_send, ig);
  c->close();
}

// A request that reaches no route, answered on the loop.
net::awaitable<void> refuse(std::shared_ptr<Connection> c, unsigned status, std::string_view text) {
  std::string out = wire::closingReply(status, text);
  auto [ec, n] = co_await net::async_write(c->sock, net::buffer(out), net::as_tuple(net::use_awaitable));
  (void)n;
  if (ec) {
    c->close();
    co_return;
  }
  co_await lingerAndClose(std::move(c));
}

bool endOfInput(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == bhttp::error::partial_message || ec == net::error::operation_aborted;
}

// Origin form "/path?query", or absolute form "http://host/path?query".
std::optional<Target> splitTarget(std::string_view t) {
  if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") {
    auto start = t.find("//") + 2;
    auto slash = t.find_first_of("/?", start);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto qpos = t.find('?');
  std::string_view rawPath = t.substr(0, qpos);
  auto path = percentDecode(rawPath);
  if (!path || (!rawPath.empty() && rawPath.front() != '/' && rawPath != "*")) return std::nullopt;
  return Target{std::move(*path), std::string(qpos == std::string_view::npos ? std::string_view{} : t.substr(qpos + 1))};
}

// The server's own answers: a redirect to the clean path, or 404.
std::string ownReply(const std::string& method, const Target& t, const std::string& clean, bool http10,
                     bool& keepAlive) {
  Fields headers;
  std::string body;
  unsigned status;
  if (!clean.empty()) {
    status = 301;
    std::string loc = pathEscape(clean);
    if (!t.rawQuery.empty()) loc += "?" + t.rawQuery;
    if (method == "GET" || method == "HEAD") {
      headers.emplace_back("Location", loc);
      headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      body = "<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n";
    } else {
      headers.emplace_back("Location", loc);
    }
  } else {
    status = 404;
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    body = "404 page not found\n";
  }
  wire::Head h{.status = status, .http10 = http10, .keepAlive = keepAlive, .length = body.size()};
  std::string out = wire::formatHead(h, headers);
  keepAlive = h.keepAlive;
  if (method != "HEAD") out += body;
  return out;
}

net::awaitable<void> serveConnection(std::shared_ptr<Connection> c) {
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each handler sets its own limit
    auto [ec, n] = co_await bhttp::async_read_header(c->sock, c->buf, parser, net::as_tuple(net::use_awaitable));
    (void)n;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await refuse(c, 431, "431 Request Header Fields Too Large");
      } else if (!endOfInput(ec) && c->buf.size() > 0) {
        co_await refuse(c, 400, "400 Bad Request");
      } else {
        c->close();
      }
      co_return;
    }

    Routed r = routeOf(*c->core.routes, parser);
    if (!r.target) {
      co_await refuse(c, 400, "400 Bad Request");
      co_return;
    }

    if (!r.handler) {
      // The server's own answer, written by the loop: a redirect or 404.
      bool keepAlive = parser.keep_alive() && parser.is_done();  // an unread body ends the connection
      std::string out = ownReply(parser.method(), *r.target, r.redirect, parser.version() < 11, keepAlive);
      // Such a small reply almost always fits the socket at once; the loop waits
      // only for what it did not take.
      const ssize_t sent = ::send(c->fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        c->close();
        co_return;
      }
      const std::size_t done = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
      if (done < out.size()) {
        auto [we, wn] = co_await net::async_write(c->sock, net::buffer(out.data() + done, out.size() - done),
                                                  net::as_tuple(net::use_awaitable));
        (void)wn;
        if (we) {
          c->close();
          co_return;
        }
      }
      if (!keepAlive) {
        co_await endConnection(c, parser.is_done());
        co_return;
      }
      c->trimBuffer();
      continue;
    }

    // A route: its handler runs on the pool, where it may block.
    Outcome o;
    // A client that came back within the wait last time is waited for again.
    if (c->repliedAt) c->hot = std::chrono::steady_clock::now() - *c->repliedAt < kHotWait;
    // Bytes for the handler thread (a body, the next request) would wake the loop
    // for nothing: the socket leaves the loop's epoll set while they may come.
    const bool release = c->hot || !parser.is_done();
    if (release) c->toHandler();
    co_await onPool(*c, [&] {
      o = serveHot(*c, parser, *r.target, *r.handler);
      return o.again && !o.stream && !c->broken;
    });
    if (release) c->toLoop();

    if (c->broken) {
      c->close();
      co_return;
    }
    if (o.stream) {
      startStream(c, std::move(*o.stream));
      co_return;
    }
    if (!o.again) {
      co_await endConnection(c, o.bodyDone);
      co_return;
    }
    c->trimBuffer();
  }
}

}  // namespace

void ServerCore::add(Connection* c) {
  std::lock_guard lk(m_);
  live_.insert(c);
  if (stopping_) ::shutdown(c->fd, SHUT_RDWR);
}

void ServerCore::remove(Connection* c) {
  std::lock_guard lk(m_);
  live_.erase(c);
}

void ServerCore::shutdownAll() {
  std::lock_guard lk(m_);
  stopping_ = true;
  for (Connection* c : live_) ::shutdown(c->fd, SHUT_RDWR);
}

std::size_t ServerCore::live() const {
  std::lock_guard lk(m_);
  return live_.size();
}

ServerCore::ServerCore(std::shared_ptr<const Routes> routes, unsigned loopCount) : routes(std::move(routes)) {
  // Hint 1: each loop is run by one thread (other threads still post to it).
  for (unsigned i = 0; i < std::max(1u, loopCount); ++i) {
    loops.push_back(std::make_unique<net::io_context>(1));
    // A loop opens its descriptors (epoll, eventfd, timerfd) with its first socket:
    // now, rather than when descriptors may be running out.
    tcp::socket opensTheReactor(*loops.back());
  }
}

net::io_context& ServerCore::nextLoop() { return *loops[next_.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }

Connection::Connection(ServerCore& core, net::io_context& loop, tcp::socket s)
    : core(core), sock(std::move(s)), fd(sock.native_handle()), ex(loop.get_executor()), protocol_(tcp::v4()) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address().to_string();
    remote = (ep.address().is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(ep.port());
    protocol_ = ep.protocol();
  }
  core.add(this);
}

Connection::~Connection() { close(); }

void Connection::toHandler() {
  boost::system::error_code ec;
  sock.release(ec);
}

void Connection::toLoop() {
  if (closed_ || sock.is_open()) return;
  boost::system::error_code ec;
  sock.assign(protocol_, fd, ec);
  if (ec) broken = true;
}

bool Connection::writeAll(std::string_view data) {
  if (broken) return false;
  boost::system::error_code ec;
  FdStream stream(fd);
  net::write(stream, net::buffer(data.data(), data.size()), ec);
  if (ec) broken = true;
  return !ec;
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  core.remove(this);
  boost::system::error_code ec;
  if (sock.is_open()) {
    sock.close(ec);
  } else {
    ::close(fd);
  }
  if (core.descriptorFreed) core.descriptorFreed();
}

void Connection::trimBuffer() {
  if (buf.capacity() <= kIdleBuffer) return;
  if (buf.size() == 0) {
    buf = beast::flat_buffer();
  } else {
    buf.shrink_to_fit();
  }
}

void startConnection(std::shared_ptr<Connection> c) {
  auto ex = c->ex;
  net::co_spawn(ex, serveConnection(std::move(c)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ZLOG(main, error, "connection failed: {}", x.what());
    } catch (...) {
      ZLOG(main, error, "connection failed");
    }
  });
}

}  // namespace zel::http
