// The listener and the loop threads. Sockets are made close-on-exec and
// non-blocking by the calls that create them (socket, accept4): Asio's own
// accept would leave them open across the exec of a child started meanwhile.
#include "http/server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "http/connection.h"

namespace zel::http {
namespace {

using namespace std::chrono_literals;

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

// Connections accepted in one go before other work on the loop gets a turn.
constexpr int kAcceptBatch = 64;
constexpr auto kMaxBackoff = 1000ms;

}  // namespace

// A few loops: enough to use the cores for parsing and small writes; anything
// that may block runs on the handler pool instead.
unsigned loopCount() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

struct Server::Impl {
  explicit Impl(std::shared_ptr<const Routes> routes)
      : core(std::make_unique<ServerCore>(std::move(routes), loopCount())),
        acceptLoop(*core->loops[0]),
        acceptor(acceptLoop),
        backoffTimer(acceptLoop) {
    for (auto& l : core->loops) keep.emplace_back(l->get_executor());
    core->descriptorFreed = [this] {
      if (paused.load(std::memory_order_acquire)) net::post(acceptLoop, [this] { resumeAccepting(); });
    };
  }

  // Declared first, destroyed last: the I/O objects below belong to its loops.
  std::unique_ptr<ServerCore> core;
  // Everything about accepting runs on the first loop.
  net::io_context& acceptLoop;
  tcp::acceptor acceptor;
  net::steady_timer backoffTimer;
  tcp protocol = tcp::v4();
  std::atomic<bool> paused{false};
  std::chrono::milliseconds backoff{0};
  std::atomic<bool> stopped{false};
  // Taken when listening: the acceptor itself belongs to the accept loop, which
  // closes it on stop while other threads may still ask for the port.
  std::atomic<int> boundPort{0};
  // Keeps every loop running until stop(), also one without connections.
  std::mutex keepM;
  std::vector<net::executor_work_guard<LoopExecutor>> keep;

  void waitAccept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
      if (!ec) acceptSome();
    });
  }

  void acceptSome() {
    if (stopped) return;
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return pauseAccepting(e);
        ZLOG(main, error, "accept failed: {}", std::strerror(e));
        return;  // the listener is unusable: nothing more is accepted
      }
      backoff = 0ms;
      bool owned = false;  // by a socket object, which closes it
      try {
        net::io_context& loop = core->nextLoop();
        tcp::socket s(loop);
        boost::system::error_code ec;
        s.assign(protocol, fd, ec);
        if (ec) throw boost::system::system_error(ec);
        owned = true;
        s.set_option(tcp::no_delay(true), ec);
        startConnection(std::make_shared<Connection>(*core, loop, std::move(s)));
      } catch (const std::exception& x) {
        if (!owned) ::close(fd);
        ZLOG(main, error, "connection dropped: {}", x.what());
      }
    }
    waitAccept();
  }

  // Out of descriptors (or memory): the pending clients wait in the listen queue
  // until a connection closes, or the back-off passes, whichever comes first.
  void pauseAccepting(int err) {
    if (backoff == 0ms) ZLOG(main, warn, "accept failed: {}; waiting for descriptors", std::strerror(err));
    backoff = backoff == 0ms ? 5ms : std::min(backoff * 2, std::chrono::milliseconds(kMaxBackoff));
    paused.store(true, std::memory_order_release);
    backoffTimer.expires_after(backoff);
    backoffTimer.async_wait([this](boost::system::error_code ec) {
      if (!ec) resumeAccepting();
    });
  }

  void resumeAccepting() {
    if (!paused.exchange(false, std::memory_order_acq_rel)) return;
    backoffTimer.cancel();
    acceptSome();
  }

  std::mutex runM;
  std::condition_variable runCv;
  bool running = false;
};

Server::Server(std::shared_ptr<const Routes> routes) : impl_(std::make_unique<Impl>(std::move(routes))) {}

Server::~Server() {
  stop();
  std::unique_lock lk(impl_->runM);
  impl_->runCv.wait(lk, [&] { return !impl_->running; });
}

bool Server::listen(const std::string& addr) {
  auto ep = parseAddr(addr);
  if (!ep) return false;
  const int fd = ::socket(ep->protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return false;
  auto& acc = impl_->acceptor;
  boost::system::error_code ec;
  acc.assign(ep->protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close(ec);
    return false;
  }
  impl_->protocol = ep->protocol();
  if (auto bound = acc.local_endpoint(ec); !ec) impl_->boundPort = bound.port();
  net::post(impl_->acceptLoop, [impl = impl_.get()] { impl->waitAccept(); });
  return true;
}

int Server::port() const { return impl_->boundPort; }

void Server::run() {
  {
    std::lock_guard lk(impl_->runM);
    impl_->running = true;
  }
  auto loop = [](net::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        ZLOG(main, error, "event loop: {}", e.what());
      }
    }
  };
  auto& loops = impl_->core->loops;
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < loops.size(); ++i)
    others.emplace_back([&loop, &io = *loops[i]] {
      ::pthread_setname_np(::pthread_self(), "zel-loop");
      loop(io);
    });
  loop(*loops[0]);
  for (auto& t : others) t.join();
  {
    std::lock_guard lk(impl_->runM);
    impl_->running = false;
  }
  impl_->runCv.notify_all();
}

void Server::stop() {
  if (impl_->stopped.exchange(true)) return;
  net::post(impl_->acceptLoop, [impl = impl_.get()] {
    boost::system::error_code ig;
    impl->acceptor.close(ig);
    impl->paused = false;
    impl->backoffTimer.cancel();
  });
  impl_->core->shutdownAll();
  // Each loop returns once its connections, streams and handlers are done.
  std::lock_guard lk(impl_->keepM);
  impl_->keep.clear();
}

bool serve(const std::string& addr, std::shared_ptr<const Routes> routes, const std::function<void()>& onListening) {
  Server s(std::move(routes));
  if (!s.listen(addr)) return false;
  if (onListening) onListening();
  s.run();
  return true;
}

}  // namespace zel::http
