// Input contexts: the D-Bus objects applications report focus, cursor and keys
// to, and on which they receive committed text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/ic.h"
#include "bus/connection.h"
#include "ibus/text.h"

namespace zel::ibus {

inline constexpr const char* kInputContextInterface = "org.freedesktop.IBus.InputContext";
inline constexpr const char* kInputContextPathPrefix = "/org/freedesktop/IBus/InputContext/";

class IBusDaemon;

class InputContext : public std::enable_shared_from_this<InputContext> {
 public:
  InputContext(std::string path, std::string clientName, IBusDaemon& daemon);

  const std::string& path() const { return path_; }
  const std::string& clientName() const { return clientName_; }

  // What is exported at path: the method table, the property set and the
  // introspection document generated from both.
  bus::Interface methodTable();
  std::shared_ptr<bus::PropertySet> makeProperties();
  std::string introspection(const bus::Interface& table) const;

  // Emits CommitText with the text; a failure is logged, never reported.
  void CommitText(const IBusText& text);

  // The state, each read whole under the context's lock.
  api::Rect cursorRect() const;
  bool focused() const;
  std::uint32_t capabilities() const;
  bool clientCommitPreedit() const;

 private:
  bus::MethodResult onCommitText(const bus::MethodCall& c);
  bus::MethodResult FocusIn(const bus::MethodCall& c);
  bus::MethodResult FocusOut(const bus::MethodCall& c);
  bus::MethodResult GetAllProperties(const bus::MethodCall& c);
  bus::MethodResult HidePreeditText(const bus::MethodCall& c);
  bus::MethodResult ProcessKeyEvent(const bus::MethodCall& c);
  bus::MethodResult Reset(const bus::MethodCall& c);
  bus::MethodResult SetCapabilities(const bus::MethodCall& c);
  bus::MethodResult SetCursorLocation(const bus::MethodCall& c);
  bus::MethodResult SetCursorLocationRelative(const bus::MethodCall& c);
  bus::MethodResult SetEngine(const bus::MethodCall& c);

  void storeCursor(const bus::Variant& args);
  // Tells the application that its pre-edit text is now empty and hidden.
  void emitPreeditCleared();

  const std::string path_;
  const std::string clientName_;
  IBusDaemon& daemon_;
  std::shared_ptr<bus::PropertySet> props_;

  mutable std::mutex mu_;  // the fields below
  bool isFocused_ = false;
  std::uint32_t capabilities_ = 0;
  std::int32_t cursorX_ = 0;
  std::int32_t cursorY_ = 0;
  std::int32_t cursorWidth_ = 0;
  std::int32_t cursorHeight_ = 0;
  bool clientCommitPreedit_ = false;
};

// The bridge face of one input context.
class IC : public api::InputContext {
 public:
  explicit IC(std::shared_ptr<ibus::InputContext> ic) : ic_(std::move(ic)) {}
  void CommitText(const std::string& text) override;
  api::Rect GetCursorRect() override;
  const std::shared_ptr<ibus::InputContext>& context() const { return ic_; }

 private:
  std::shared_ptr<ibus::InputContext> ic_;
};

}  // namespace zel::ibus
