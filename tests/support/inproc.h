// The agent's HTTP core in the test process, and a raw client for streams.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/routes.h"
#include "http/server.h"
#include "support/api_record.h"
#include "support/harness.h"

namespace zel::testing {

// A server on a free port of 127.0.0.1, serving until it is destroyed.
class InProcessServer {
 public:
  explicit InProcessServer(std::shared_ptr<const http::Routes> routes) : server_(std::move(routes)) {
    if (!server_.listen("127.0.0.1:0")) throw std::runtime_error("listen failed");
    runner_ = std::thread([this] { server_.run(); });
  }
  ~InProcessServer() { stop(); }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  int port() const { return server_.port(); }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port()) + p; }
  // Stops and waits for every connection and handler to end.
  void stop() {
    server_.stop();
    if (runner_.joinable()) runner_.join();
  }

 private:
  http::Server server_;
  std::thread runner_;
};

// One request on a raw socket whose reply is read as it arrives: the head, and
// the body decoded from its chunks (or taken as it is without chunking).
class RawStream {
 public:
  RawStream(int port, const std::string& request) : fd_(connectTo(port)), port_(port), request_(request) {
    if (fd_ < 0) throw std::runtime_error("connect failed");
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  static std::string get(const std::string& target, const char* version = "HTTP/1.1") {
    return std::string("GET ") + target + " " + version + "\r\nHost: x\r\n\r\n";
  }
  ~RawStream() { close(); }
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  // Closes the connection; what arrived of an agent's reply is recorded for the
  // API check.
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      recordRawReply(port_, request_, raw_);
    }
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Reads for a while; for checks that nothing (more) arrives.
  const std::string& drain(std::chrono::milliseconds d) {
    raw_ += readUntil(fd_, std::string_view("\x01never", 6), d);
    return raw_;
  }
  // Reads until the raw bytes contain text, or the time-out passes.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (raw_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      raw_ += readUntil(fd_, text, std::chrono::milliseconds(100));
    return raw_.find(text) != std::string::npos;
  }
  // Reads until the decoded body holds n lines, or the time-out passes.
  std::vector<std::string> waitLines(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines().size() < n && std::chrono::steady_clock::now() < deadline)
      raw_ += readUntil(fd_, "\n", std::chrono::milliseconds(100));
    return lines();
  }
  // True when the server closed the connection within the time-out.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return true;
      raw_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  const std::string& raw() const { return raw_; }
  // The head without its Date line (which changes), up to and without the empty line.
  std::string head() const {
    std::string h = raw_.substr(0, raw_.find("\r\n\r\n"));
    auto d = h.find("\r\nDate: ");
    if (d != std::string::npos) h.erase(d, h.find("\r\n", d + 2) - d);
    return h;
  }
  // The bytes after the head, as they came.
  std::string body() const {
    auto start = raw_.find("\r\n\r\n");
    return start == std::string::npos ? "" : raw_.substr(start + 4);
  }
  // The body's chunks in order, without framing; the last (empty) chunk ends it.
  std::vector<std::string> chunks() const {
    std::vector<std::string> out;
    const std::string b = body();
    std::size_t at = 0;
    for (;;) {
      auto eol = b.find("\r\n", at);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(b.substr(at, eol - at), nullptr, 16);
      if (eol + 2 + size + 2 > b.size()) break;
      out.push_back(b.substr(eol + 2, size));
      at = eol + 2 + size + 2;
      if (size == 0) break;
    }
    return out;
  }
  std::vector<std::string> lines() const {
    std::string text;
    for (auto& c : chunks()) text += c;
    std::vector<std::string> out;
    std::size_t pos = 0, nl;
    while ((nl = text.find('\n', pos)) != std::string::npos) {
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

 private:
  int fd_;
  int port_;
  std::string request_;
  std::string raw_;
};

// Threads of a process (self when pid is 0).
inline int threadCount(int pid = 0) {
  std::string dir = pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  return n;
}

}  // namespace zel::testing
