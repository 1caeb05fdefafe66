// The HTTP server. Connections belong to an event loop (Boost.Asio on a few
// threads) that reads and parses request heads without a thread per connection;
// handlers run on a pool that grows with demand (see pool.h), and streams are
// driven by the loop (see stream.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/routes.h"

namespace zel::http {

class Server {
 public:
  // The server shares the route table, so the table lives as long as any
  // connection or handler may use it.
  explicit Server(std::shared_ptr<const Routes> routes);
  // Stops, and waits for run() to return when it runs on another thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds addr ("host:port", "[v6]:port" or ":port"; port 0 picks a free one)
  // and listens; false when it cannot.
  bool listen(const std::string& addr);
  // The port it listens on.
  int port() const;
  // Serves on the calling thread and the loop's others until stop(); returns once
  // every connection is closed and every handler has returned.
  void run();
  // From any thread: stops accepting and ends every connection and stream.
  // Handlers blocked on their socket fail; run() returns when all are done.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on addr and serves until the server stops. False when it could not
// listen at all. onListening, when given, runs once the address is bound and
// before the first connection is accepted.
bool serve(const std::string& addr, std::shared_ptr<const Routes> routes,
           const std::function<void()>& onListening = {});

}  // namespace zel::http
