// A tray feed as the source of an HTTP stream: the feed's waker wakes the stream
// on the server's loop, which drains the feed there. While nothing happens the
// stream holds no thread and no timer, only its bus subscription.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/sni.h"
#include "http/stream.h"

namespace zel::sni {

template <class Record>
class FeedStream : public http::StreamSource {
 public:
  // format turns one record into its line, newline included.
  FeedStream(std::unique_ptr<api::Feed<Record>> feed, std::function<std::string(const Record&)> format)
      : feed_(std::move(feed)), format_(std::move(format)) {}

  void start(http::StreamWaker waker) override {
    feed_->setWaker([waker] { waker.wake(); });
  }

  Pull pull(std::string& record) override {
    if (!feed_) return Pull::End;
    if (lines_.empty())
      for (const auto& r : feed_->drain()) lines_.push_back(format_(r));
    if (!lines_.empty()) {
      record = std::move(lines_.front());
      lines_.pop_front();
      return Pull::Record;
    }
    return feed_->ended() ? Pull::End : Pull::Idle;
  }

  // Off the bus at once: the subscription goes with the feed, and its waker with it.
  void stop() override { feed_.reset(); }

 private:
  std::unique_ptr<api::Feed<Record>> feed_;
  std::function<std::string(const Record&)> format_;
  std::deque<std::string> lines_;  // drained but not yet written
};

}  // namespace zel::sni
