// The input-method bridge as the HTTP layer sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zel::api {

// A cursor rectangle as the application reported it.
struct Rect {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;

  bool operator==(const Rect&) const = default;
};

class InputContext {
 public:
  virtual ~InputContext() = default;
  // The text reaches the application as committed input; nothing is reported.
  virtual void CommitText(const std::string& text) = 0;
  // The rectangle last reported for this context, read whole.
  virtual Rect GetCursorRect() = 0;
};

class IMEngine {
 public:
  virtual ~IMEngine() = default;
  // The last active input context, or null while none has been active. Cheap and
  // never blocks on the bus.
  virtual std::shared_ptr<InputContext> FocusIC() = 0;
  // The input context with that numeric id, or null.
  virtual std::shared_ptr<InputContext> QueryIC(std::uint32_t id) = 0;
};

}  // namespace zel::api
