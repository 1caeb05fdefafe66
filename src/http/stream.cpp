#include "http/stream.h"

#include <boost/asio/steady_timer.hpp>

#include <mutex>

#include "http/hub.h"

namespace zel::http {

void StreamWaker::wake() const noexcept {
  if (auto t = target_.lock()) t->wake();
}

// The timer exists only while holders do. Every use of it is under `m`, so
// joins and leaves from any thread never race with the tick re-arming it.
struct SharedTick::State : std::enable_shared_from_this<State> {
  std::chrono::milliseconds period;
  std::mutex callM;  // held while onTick runs; the owner's destructor takes it
  std::function<void()> onTick;
  std::mutex m;
  std::size_t holders = 0;
  std::unique_ptr<boost::asio::steady_timer> timer;
  bool armed = false;

  void arm() {  // under m
    armed = true;
    timer->expires_after(period);
    timer->async_wait([s = shared_from_this()](boost::system::error_code ec) { s->fired(ec); });
  }

  void fired(boost::system::error_code ec) {
    {
      std::lock_guard lk(m);
      armed = false;
      if (holders == 0) {
        timer.reset();
        return;
      }
      if (ec) {  // cancelled by a leave, and joined again since
        arm();
        return;
      }
    }
    {
      std::lock_guard lk(callM);
      if (onTick) onTick();
    }
    std::lock_guard lk(m);
    if (holders == 0) {
      timer.reset();
    } else if (!armed) {
      arm();
    }
  }

  void leave() {
    std::lock_guard lk(m);
    if (--holders == 0 && timer && armed) timer->cancel();
  }
};

SharedTick::SharedTick(std::chrono::milliseconds period, std::function<void()> onTick)
    : s_(std::make_shared<State>()) {
  s_->period = period;
  s_->onTick = std::move(onTick);
}

SharedTick::~SharedTick() {
  std::lock_guard lk(s_->callM);
  s_->onTick = nullptr;
}

SharedTick::Holder SharedTick::join(const StreamWaker& waker) {
  auto t = waker.target_.lock();
  if (!t) return nullptr;  // the stream is over already
  {
    std::lock_guard lk(s_->m);
    if (s_->holders++ == 0 && !s_->timer) {
      s_->timer = std::make_unique<boost::asio::steady_timer>(t->loop());
      s_->arm();
    }
  }
  return Holder(static_cast<void*>(s_.get()), [s = s_](void*) { s->leave(); });
}

}  // namespace zel::http
