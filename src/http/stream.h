// Streams driven by the server's loop.
//
// A stream route sets its headers, hands its reply a StreamSource with
// Response::stream() and returns. From then on the loop owns the connection: it
// writes the status line and headers together with the first record, each
// record as one chunk, flushed at once, and it learns from the socket itself (a
// read end or a hang-up) the moment the client goes away. A waiting stream holds
// no thread and no timer, only its socket and a few hundred bytes.
//
// The loop calls start(), pull() and stop() one at a time, never concurrently,
// and none of them may block. Whatever produces records calls StreamWaker::wake()
// from any thread: a non-blocking post to the loop, merged with one already
// pending, and nothing at all once the stream has ended. The loop then pulls until
// the source has nothing ready.
//
// A queue fed by bus signals plugs in like this (GDBus delivers signals on its
// worker thread, which must never block):
//
//   class EventSource : public http::StreamSource {
//    public:
//     void start(http::StreamWaker w) override {
//       waker_ = w;
//       sub_ = conn.subscribe([this](Signal s) {  // GDBus worker thread
//         { std::lock_guard lk(m_); q_.push_back(format(s)); }
//         waker_.wake();                             // cheap, never blocks
//       });
//     }
//     Pull pull(std::string& rec) override {      // on the loop
//       std::lock_guard lk(m_);
//       if (q_.empty()) return closed_ ? Pull::End : Pull::Idle;
//       rec = std::move(q_.front()); q_.pop_front();
//       return Pull::Record;
//     }
//     void stop() override { sub_.reset(); }      // the client left: drop the subscription
//   };
//   ...
//   res.setHeader("Content-Type", "text/plain");
//   res.stream(std::make_shared<EventSource>(...));
//
// (The subscription must be gone, or must no longer reach `this`, once stop()
// returned; the source object itself lives until the loop lets go of it.)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zel::http {

namespace detail {
class StreamTarget;  // the loop's side of one stream
}

// Wakes one stream's loop side. Cheap to copy; safe to call from any thread at
// any time, also after the stream ended (it then does nothing).
class StreamWaker {
 public:
  StreamWaker() = default;
  void wake() const noexcept;

 private:
  friend class detail::StreamTarget;
  friend class SharedTick;
  explicit StreamWaker(std::weak_ptr<detail::StreamTarget> t) : target_(std::move(t)) {}
  std::weak_ptr<detail::StreamTarget> target_;
};

class StreamSource {
 public:
  enum class Pull {
    Record,  // `record` holds the next record: it is written and flushed as one chunk
    Idle,    // nothing ready now; wake() when there is
    End,     // no more records: the reply ends (last chunk) and the connection goes on
  };

  virtual ~StreamSource() = default;

  // The stream begins, on the loop. Keep the waker; a first pull() follows at once.
  virtual void start(StreamWaker waker) = 0;
  // The next record, without blocking.
  virtual Pull pull(std::string& record) = 0;
  // The stream is over: the client went away, the connection failed, the source
  // ended, or the server stops. Called once, on the loop, after the last pull();
  // drop subscriptions here.
  virtual void stop() {}
};

// A periodic tick on the loop shared by many streams, such as one poll for every
// open cursor stream. It calls onTick every period (measured from the end of the
// previous call) while at least one Holder lives, and has no timer at all while
// none does. onTick runs on the loop, one call at a time, and must not block;
// it typically wakes the streams whose record changed.
class SharedTick {
 public:
  using Holder = std::shared_ptr<void>;

  SharedTick(std::chrono::milliseconds period, std::function<void()> onTick);
  // After it returned, onTick is not running and is never called again.
  ~SharedTick();
  SharedTick(const SharedTick&) = delete;
  SharedTick& operator=(const SharedTick&) = delete;

  // Called from a source's start() with its waker, which names the loop the tick
  // runs on. The tick runs while the returned holder (or any other) lives.
  [[nodiscard]] Holder join(const StreamWaker& waker);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace zel::http
