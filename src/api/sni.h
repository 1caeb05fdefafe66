// The tray-icon bridge as the HTTP layer sees it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zel::api {

// One arrival (Created) or departure (Destroy) of a tray item.
struct SNIEvent {
  std::string Name;
  bool Created = false;
  bool Destroy = false;
};

inline nlohmann::ordered_json toJSON(const SNIEvent& e) {
  return nlohmann::ordered_json{{"Name", e.Name}, {"Created", e.Created}, {"Destroy", e.Destroy}};
}

// One entry of an item's menu.
struct DBusEntry {
  std::int32_t Id = 0;
  std::string Label;
  bool Enabled = false;
  bool Checked = false;
  bool Visible = false;
  std::vector<std::int32_t> Children;
};

inline nlohmann::ordered_json toJSON(const DBusEntry& e) {
  // Children is always a list, [] for an entry without sub-entries.
  auto children = nlohmann::ordered_json::array();
  for (auto c : e.Children) children.push_back(c);
  return nlohmann::ordered_json{{"Id", e.Id},           {"Label", e.Label},
                                {"Enabled", e.Enabled}, {"Checked", e.Checked},
                                {"Visible", e.Visible}, {"Children", std::move(children)}};
}

// Waits up to the given time; true once the caller's context has ended.
using Cancel = std::function<bool(std::chrono::milliseconds)>;

// A queue of texts that the producer closes; pop() waits for an item or the close.
class TextQueue {
 public:
  void push(std::string s) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      items_.push_back(std::move(s));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // An item, or nullopt once the queue is closed and drained. With a timeout,
  // nullopt also when nothing arrived in time (closed() tells which).
  std::optional<std::string> pop(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::unique_lock lk(mu_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if (timeout) {
      if (!cv_.wait_for(lk, *timeout, ready)) return std::nullopt;
    } else {
      cv_.wait(lk, ready);
    }
    if (items_.empty()) return std::nullopt;
    auto s = std::move(items_.front());
    items_.pop_front();
    return s;
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_ && items_.empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

// A live source of records for a stream that holds no thread while it waits: the
// bridge wakes the consumer, and the consumer takes what has come.
//
// - The waker runs each time records have come and once when the feed ends, on
//   whichever thread noticed (usually the bus's I/O thread), one call at a time.
//   It must be quick and never block (post a task, set a flag). It may run when
//   there turns out to be nothing new. If records are waiting, or the feed has
//   ended, when a waker is set, it also runs once right away, on the caller's
//   thread.
// - drain() never blocks: every record that has come since the last drain, oldest
//   first, or an empty list.
// - ended() is true once no record will ever come again (the bus connection is
//   gone) and every record has been drained. A feed otherwise lasts until it is
//   destroyed; the consumer decides when to stop.
// - setWaker, drain and ended are called by one thread at a time.
// - Destroying the feed stops listening on the bus before anything is released.
//   Once the destructor, or setWaker with another waker or none, has returned, the
//   old waker is not running and never runs again; so never destroy the feed or
//   replace its waker while holding a lock that the waker takes.
template <class Record>
class Feed {
 public:
  virtual ~Feed() = default;
  virtual void setWaker(std::function<void()> waker) = 0;
  virtual std::vector<Record> drain() = 0;
  virtual bool ended() = 0;
};

class SNIProxy {
 public:
  virtual ~SNIProxy() = default;
  virtual void Active() = 0;
  // The current icon as a "png" or "ico" file; any other format is an error.
  virtual std::expected<std::string, std::string> IconData(const std::string& format) = 0;
  virtual void MenuClicked(std::int32_t id) = 0;
  // The menu entries other than the root; nullopt when the menu has none.
  virtual std::optional<std::vector<DBusEntry>> MenuLayout() = 0;
  // Member names of the item's signals until the context ends; then the queue closes.
  virtual std::shared_ptr<TextQueue> Signal(Cancel ctx) = 0;
  virtual std::string Title() = 0;
  // The same names as Signal gives, as a feed: from the call on, in order, until
  // the feed is destroyed. Blocks only to set up its bus subscription.
  virtual std::unique_ptr<Feed<std::string>> Watch() = 0;
};

class SNIEngine {
 public:
  virtual ~SNIEngine() = default;
  // Calls cb for every arrival and departure until the context ends.
  virtual void Events(Cancel ctx, const std::function<void(const SNIEvent&)>& cb) = 0;
  virtual std::expected<std::shared_ptr<SNIProxy>, std::string> GetProxy(const std::string& name) = 0;
  virtual std::vector<std::string> ListNames() = 0;
  // The arrivals and departures that Events reports, as a feed: from the call on
  // (none replayed), in order, until the feed is destroyed. Returns without
  // waiting for any event.
  virtual std::unique_ptr<Feed<SNIEvent>> Subscribe() = 0;
};

}  // namespace zel::api
