// The source behind every /im/cursor_events stream. One shared 50 ms tick asks
// the engine for the last active input context's cursor once and wakes only the
// streams whose last line differs, so an open stream costs no work of its own
// while nothing changes, and nothing at all runs while no stream is open.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "api/ic.h"
#include "http/stream.h"

namespace zel::ibus {

class CursorFeed : public std::enable_shared_from_this<CursorFeed> {
 public:
  explicit CursorFeed(api::IMEngine& engine);

  // A source for one new stream.
  std::shared_ptr<http::StreamSource> open();

 private:
  class Source;
  using Pos = std::pair<std::int64_t, std::int64_t>;

  void onTick();

  api::IMEngine& engine_;
  std::mutex m_;
  std::optional<Pos> pos_;     // what the last tick saw; none while no context was active
  std::uint64_t ticks_ = 0;
  bool joined_ = false;        // a stream joined since the last tick
  std::unordered_set<Source*> streams_;
  http::SharedTick tick_;      // last: it stops before the members above go
};

}  // namespace zel::ibus
