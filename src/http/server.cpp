// The HTTP server: one thread per connection, synchronous Beast parsing, our own
// reply framing so that streams can flush record by record.
#include "http/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "http/request.h"
#include "http/response.h"
#include "http/sniff.h"

namespace zel::http {
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Request line and headers together; larger requests are refused with 431.
constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
constexpr std::size_t kSniffLen = 512;

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string reason(unsigned status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string(r.data(), r.size());
}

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

class Connection {
 public:
  explicit Connection(tcp::socket sock) : sock_(std::move(sock)) {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address().to_string();
      remote_ = (ep.address().is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(ep.port());
    }
  }

  void run(const Routes& routes);

 private:
  class Body;
  class Reply;
  friend class Body;
  friend class Reply;

  bool writeAll(std::string_view data) {
    boost::system::error_code ec;
    net::write(sock_, net::buffer(data.data(), data.size()), ec);
    if (ec) broken_ = true;
    return !ec;
  }

  // Client gone: the peer shut down its side or the socket failed.
  bool peerGone(int timeoutMs) {
    if (broken_) return true;
    pollfd p{sock_.native_handle(), POLLRDHUP, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) broken_ = true;
    return broken_;
  }

  void lingeringClose();
  void writeSimple(unsigned status, std::string_view body);

  tcp::socket sock_;
  std::string remote_;
  boost::beast::flat_buffer buf_;
  bool broken_ = false;
};

// The request body, read straight from the socket as the handler asks for it.
class Connection::Body : public BodySource {
 public:
  Body(Connection& c, bhttp::request_parser<bhttp::buffer_body>& p, bool expect100)
      : c_(c), p_(p), expect100_(expect100) {}

  std::expected<std::size_t, std::string> read(char* out, std::size_t n) override {
    if (p_.is_done() || n == 0) return 0;
    if (failed_) return std::unexpected(*failed_);
    if (expect100_) {
      expect100_ = false;
      if (!c_.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return fail("write: broken pipe");
    }
    while (!p_.is_done()) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      boost::beast::error_code ec;
      bhttp::read_some(c_.sock_, c_.buf_, p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = n - p_.get().body().size;
      if (ec) {
        if (got) return got;  // report the error on the next read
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
  bhttp::request_parser<bhttp::buffer_body>& p_;
  bool expect100_;
  std::optional<std::string> failed_;
};

class Connection::Reply : public Response {
 public:
  Reply(Connection& c, const Body& body, bool head, bool http10, bool keepAlive)
      : c_(c), body_(body), head_(head), http10_(http10), keepAlive_(keepAlive) {}

  void send(unsigned status, std::string_view body) override {
    if (started_) return;
    started_ = true;
    status_ = status;
    if (header("Content-Type").empty() && !body.empty()) setHeader("Content-Type", sniffContentType(body));
    std::string out = head(std::to_string(body.size()));
    if (!head_) out.append(body);
    c_.writeAll(out);
  }

  void setStatus(unsigned status) override {
    if (!started_) status_ = status;
  }

  bool write(std::string_view data) override {
    if (c_.broken_ || aborted_) return false;
    if (head_) {
      started_ = true;
      return true;
    }
    if (!headSent_) {
      started_ = true;
      if (header("Content-Type").empty()) {
        pending_.append(data);
        if (pending_.size() < kSniffLen) return true;
        return flush();
      }
      return sendHead() && chunk(data);
    }
    return chunk(data);
  }

  bool flush() override {
    if (c_.broken_ || aborted_) return false;
    if (headSent_ || head_ || !started_) return true;
    if (header("Content-Type").empty() && !pending_.empty()) setHeader("Content-Type", sniffContentType(pending_));
    std::string p = std::move(pending_);
    pending_.clear();
    return sendHead() && chunk(p);
  }

  bool cancelled() override { return c_.peerGone(0); }

  bool waitCancelled(std::chrono::milliseconds d) override {
    return c_.peerGone(static_cast<int>(std::max<std::int64_t>(0, d.count())));
  }

  bool started() const override { return started_; }

  // Completes the reply after the handler returned; false when the connection
  // cannot carry another request.
  bool finish() {
    if (aborted_) return false;  // no last chunk, no held-back bytes: the cut must show
    if (!started_) {
      send(status_, "");
    } else if (!headSent_ && !head_) {
      // Nothing went out yet: the whole body is known, so send it with a length.
      std::string p = std::move(pending_);
      started_ = false;
      send(status_, p);
    } else if (headSent_ && chunked_) {
      c_.writeAll("0\r\n\r\n");
    } else if (head_ && !headSent_) {
      std::string out = head("");
      c_.writeAll(out);
    }
    return keepAlive_ && !c_.broken_;
  }

  void forceClose() { keepAlive_ = false; }

  void abort() override {
    aborted_ = true;
    started_ = true;
    keepAlive_ = false;
    pending_.clear();
  }

 private:
  // Status line and headers; contentLength "" means a body of unknown length.
  std::string head(const std::string& contentLength) {
    headSent_ = true;
    // Request bytes left unread mean the connection cannot carry another request.
    if (!body_.done()) keepAlive_ = false;
    std::string out = (http10_ ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status_) + " " + reason(status_) + "\r\n";
    for (auto& [k, v] : headers_) {
      if (::strcasecmp(k.c_str(), "Transfer-Encoding") == 0 || ::strcasecmp(k.c_str(), "Content-Length") == 0 ||
          ::strcasecmp(k.c_str(), "Connection") == 0)
        continue;
      out += k + ": " + v + "\r\n";
    }
    out += "Date: " + httpDate() + "\r\n";
    if (!contentLength.empty()) {
      if (status_ >= 200 && status_ != 204 && status_ != 304) out += "Content-Length: " + contentLength + "\r\n";
    } else if (!http10_) {
      chunked_ = true;
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      keepAlive_ = false;
    }
    if (!keepAlive_) {
      out += "Connection: close\r\n";
    } else if (http10_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  bool sendHead() { return c_.writeAll(head("")); }

  bool chunk(std::string_view data) {
    if (data.empty()) return !c_.broken_;
    if (!chunked_) return c_.writeAll(data);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
    std::string out = hex;
    out.append(data);
    out += "\r\n";
    return c_.writeAll(out);
  }

  Connection& c_;
  const Body& body_;
  bool head_, http10_, keepAlive_;
  unsigned status_ = 200;
  bool started_ = false, headSent_ = false, chunked_ = false, aborted_ = false;
  std::string pending_;
};

void Connection::writeSimple(unsigned status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out.append(body);
  writeAll(out);
}

// Closes after a reply that left request bytes unread: shutting our side first
// and draining briefly keeps the kernel from resetting the connection before the
// client has read the reply.
void Connection::lingeringClose() {
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  char junk[16384];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::size_t drained = 0;
  while (!ec && drained < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(sock_.native_handle(), junk, sizeof junk, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  sock_.close(ec);
}

void Connection::run(const Routes& routes) {
  // Beast sizes each socket read by the buffer's free capacity (at least 512
  // bytes); a roomy buffer lets an upload arrive in large reads.
  buf_.reserve(64 * 1024);
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each handler sets its own limit
    boost::beast::error_code ec;
    bhttp::read_header(sock_, buf_, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        writeSimple(431, "431 Request Header Fields Too Large");
        lingeringClose();
      } else if (ec != bhttp::error::end_of_stream && ec != net::error::eof &&
                 ec != net::error::connection_reset && ec != bhttp::error::partial_message &&
                 buf_.size() > 0) {
        writeSimple(400, "400 Bad Request");
        lingeringClose();
      }
      return;
    }
    auto& msg = parser.get();
    std::string method(msg.method_string());
    std::string target(msg.target());
    const bool http10 = msg.version() < 11;
    const bool keepAlive = parser.keep_alive();

    // Origin form "/path?query", or absolute form "http://host/path?query".
    std::string_view t = target;
    if (t.substr(0, 7) == "http://" || t.substr(0, 8) == "https://") {
      auto start = t.find("//") + 2;
      auto slash = t.find_first_of("/?", start);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto qpos = t.find('?');
    std::string rawPath(t.substr(0, qpos));
    std::string rawQuery(qpos == std::string_view::npos ? std::string_view{} : t.substr(qpos + 1));
    auto path = percentDecode(rawPath);
    if (!path || (!rawPath.empty() && rawPath.front() != '/' && rawPath != "*")) {
      writeSimple(400, "400 Bad Request");
      lingeringClose();
      return;
    }

    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& f : msg) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    bool expect100 = false;
    if (auto it = msg.find(bhttp::field::expect); it != msg.end() && !http10)
      expect100 = boost::beast::iequals(it->value(), "100-continue");

    Body body(*this, parser, expect100);
    Request req(method, target, *path, rawQuery, remote_, std::move(headers), &body);
    Reply res(*this, body, method == "HEAD", http10, keepAlive);

    std::string clean = cleanRequestPath(*path);
    if (clean != *path && method != "CONNECT") {
      std::string loc = pathEscape(clean);
      if (!rawQuery.empty()) loc += "?" + rawQuery;
      res.setHeader("Location", loc);
      if (method == "GET" || method == "HEAD") {
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.send(301, "<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
      } else {
        res.send(301, "");
      }
    } else if (const Handler* h = routes.find(*path)) {
      try {
        (*h)(req, res);
      } catch (const std::exception& e) {
        ZLOG(main, error, "{} handler failed: {}", *path, e.what());
        res.forceClose();
        if (!res.started()) {
          res.setHeader("Content-Type", "text/plain; charset=utf-8");
          res.send(500, "internal server error");
        }
      } catch (...) {
        ZLOG(main, error, "{} handler failed", *path);
        res.forceClose();
        if (!res.started()) {
          res.setHeader("Content-Type", "text/plain; charset=utf-8");
          res.send(500, "internal server error");
        }
      }
    } else {
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.setHeader("X-Content-Type-Options", "nosniff");
      res.send(404, "404 page not found\n");
    }

    if (!body.done()) res.forceClose();  // never drain an unread body of unknown size
    bool again = res.finish();
    if (broken_) return;
    if (!again) {
      if (body.done()) {
        boost::system::error_code ig;
        sock_.shutdown(tcp::socket::shutdown_send, ig);
        sock_.close(ig);
      } else {
        lingeringClose();
      }
      return;
    }
  }
}

std::optional<tcp::endpoint> parseAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = 0;
  try {
    p = std::stoi(port);
  } catch (...) {
    return std::nullopt;
  }
  if (p < 0 || p > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto a = host.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(host, ec);
  if (ec) {
    if (host == "localhost") return tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(p));
    return std::nullopt;
  }
  return tcp::endpoint(a, static_cast<unsigned short>(p));
}

}  // namespace

bool serve(const std::string& addr, const Routes& routes, const std::function<void()>& onListening) {
  auto ep = parseAddr(addr);
  if (!ep) return false;
  net::io_context io;
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  acc.open(ep->protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return false;
  if (onListening) onListening();

  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    tcp::socket sock(io);
    acc.accept(sock, ec);
    if (ec) {
      // Out of descriptors or memory is temporary: wait and try again.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec == net::error::connection_aborted || ec == net::error::interrupted) {
        backoff = backoff.count() ? std::min(backoff * 2, std::chrono::milliseconds(1000)) : std::chrono::milliseconds(5);
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return true;
    }
    backoff = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);
    try {
      std::thread([s = std::move(sock), &routes]() mutable {
        try {
          Connection c(std::move(s));
          c.run(routes);
        } catch (const std::exception& e) {
          ZLOG(main, error, "connection failed: {}", e.what());
        }
      }).detach();
    } catch (const std::system_error& e) {
      // No thread could be made: the socket closes with the lambda.
      ZLOG(main, error, "connection dropped: {}", e.what());
    }
  }
}

}  // namespace zel::http
