// One client connection and what all connections of a server share. Internal to
// src/http: it pulls in Asio and Beast.
//
// A connection is one coroutine on the loop (serveConnection): read a request
// head, find the route, run the handler on the handler pool, loop for
// keep-alive. Waiting for the next request it holds no thread and no timer. When
// a handler hands over a stream source, the coroutine ends and the stream hub
// owns the connection until the stream ends (then a new coroutine takes over) or
// the client leaves.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/pool.h"
#include "http/routes.h"

namespace zel::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using LoopExecutor = net::io_context::executor_type;

class Connection;

// Shared by every connection of one server; the server keeps it until the last
// connection and handler are gone.
class ServerCore {
 public:
  ServerCore(std::shared_ptr<const Routes> routes, unsigned loopCount);

  // One loop per loop thread. A connection lives on one loop, so its steps never
  // run at the same time and need no strand; the first loop also accepts.
  std::vector<std::unique_ptr<net::io_context>> loops;
  // The loop for the next connection (round robin).
  net::io_context& nextLoop();
  const std::shared_ptr<const Routes> routes;
  HandlerPool pool;
  // Called (from any thread) after a connection released its descriptor, so
  // that an accept loop waiting for descriptors can go on at once.
  std::function<void()> descriptorFreed;

  void add(Connection* c);
  void remove(Connection* c);
  // Shuts down every live connection's socket (the server stops): waiting reads
  // end, handlers blocked on the socket fail, streams see the client gone.
  void shutdownAll();
  std::size_t live() const;

 private:
  mutable std::mutex m_;
  std::unordered_set<Connection*> live_;
  bool stopping_ = false;
  std::atomic<unsigned> next_{0};
};

class Connection {
 public:
  // sock belongs to loop, one of the core's loops; the connection lives there.
  Connection(ServerCore& core, net::io_context& loop, tcp::socket sock);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ServerCore& core;
  // The socket as the loop sees it. While a handler thread has the connection it
  // is released from the loop (so that bytes arriving for the handler do not wake
  // the loop) and the handler thread uses fd directly.
  tcp::socket sock;
  const int fd;
  LoopExecutor ex;  // the connection's loop
  // Bytes read and not parsed yet (the start of the next request).
  boost::beast::flat_buffer buf;
  std::string remote;  // host:port, [v6]:port
  // False once bytes that belong to no request were dropped: the connection
  // cannot carry another request.
  bool reusable = true;
  // A blocking write failed: the client is gone.
  bool broken = false;
  // The client asked again soon after its last reply, so a handler thread waits
  // for its next request; and when the last reply of a handler thread went out.
  bool hot = false;
  std::optional<std::chrono::steady_clock::time_point> repliedAt;

  // Hands the socket from the loop to a handler thread, and back.
  void toHandler();
  void toLoop();

  // Blocking write, for handler threads.
  bool writeAll(std::string_view data);
  // Closes the socket (once) and tells the server a descriptor is free.
  void close();
  // Drops a large read buffer between requests, so an idle connection stays small.
  void trimBuffer();

 private:
  tcp protocol_;
  bool closed_ = false;
};

// Starts (or, after a stream ended, resumes) serving requests on the connection.
void startConnection(std::shared_ptr<Connection> c);

}  // namespace zel::http
