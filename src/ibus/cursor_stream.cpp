#include "ibus/cursor_stream.h"

#include <fmt/format.h>

#include <chrono>

namespace zel::ibus {

// One stream: the last position it sent, starting at -1,-1, and the tick it
// joined at (so that its first line comes from a tick after it opened, at most
// one line per tick).
class CursorFeed::Source : public http::StreamSource {
 public:
  explicit Source(std::shared_ptr<CursorFeed> feed) : feed_(std::move(feed)) {}

  void start(http::StreamWaker waker) override {
    {
      std::lock_guard lk(feed_->m_);
      waker_ = waker;
      joinedAt_ = feed_->ticks_;
      feed_->streams_.insert(this);
      feed_->joined_ = true;
    }
    tick_ = feed_->tick_.join(waker);
  }

  Pull pull(std::string& record) override {
    std::lock_guard lk(feed_->m_);
    if (!feed_->pos_ || feed_->ticks_ == joinedAt_ || *feed_->pos_ == last_) return Pull::Idle;
    last_ = *feed_->pos_;
    record = fmt::format("{},{}\n", last_.first, last_.second);
    return Pull::Record;
  }

  void stop() override {
    {
      std::lock_guard lk(feed_->m_);
      feed_->streams_.erase(this);
    }
    tick_.reset();
  }

 private:
  friend class CursorFeed;
  std::shared_ptr<CursorFeed> feed_;
  http::StreamWaker waker_;
  http::SharedTick::Holder tick_;
  std::uint64_t joinedAt_ = 0;
  Pos last_{-1, -1};
};

CursorFeed::CursorFeed(api::IMEngine& engine)
    : engine_(engine), tick_(std::chrono::milliseconds(50), [this] { onTick(); }) {}

std::shared_ptr<http::StreamSource> CursorFeed::open() { return std::make_shared<Source>(shared_from_this()); }

void CursorFeed::onTick() {
  std::optional<Pos> now;
  if (auto ic = engine_.FocusIC()) {
    const api::Rect r = ic->GetCursorRect();
    now = Pos{r.X, r.Y};
  }
  std::lock_guard lk(m_);
  ++ticks_;
  const bool changed = now != pos_;
  pos_ = now;
  if (!now || (!changed && !joined_)) return;  // every stream has this position already
  joined_ = false;
  for (Source* s : streams_)
    if (s->last_ != *now) s->waker_.wake();
}

}  // namespace zel::ibus
