/*
 * Implements the D-Bus input context objects that IBus clients call. methodTable binds each
 * exported method to a member function, and makeProperties builds the two writable properties,
 * whose setters either log the new value or store it. Focus, cursor and key calls record their
 * values under mu_ and report the context to the daemon through updateLastIC, which makes it the
 * last active one. Text goes back to the application as CommitText signals on the daemon's
 * connection, and Reset and HidePreeditText send an empty, hidden pre-edit. makeProperties must
 * run before introspection or GetAllProperties, because both read the props_ it stores.
 */
#include "ibus/inputcontext.h"

#include "core/log.h"
#include "core/quote.h"
#include "ibus/daemon.h"

namespace zel::ibus {

namespace {

// One declarative line per method: the handler is a member function of the context.
bus::MethodHandler handler(const std::shared_ptr<InputContext>& ic,
                        bus::MethodResult (InputContext::*fn)(const bus::MethodCall&)) {
  // The lambda captures a strong pointer, so the context stays alive for as long as the handler
  // that holds it.
  return [ic, fn](const bus::MethodCall& c) { return ((*ic).*fn)(c); };
}

// Reads argument i as an integer and narrows it; the dereference relies on dispatch having already
// checked the method's signature.
std::int32_t i32(const bus::Variant& args, std::size_t i) {
  return static_cast<std::int32_t>(*bus::asInt(bus::child(args, i)));
}
std::uint32_t u32(const bus::Variant& args, std::size_t i) {
  return static_cast<std::uint32_t>(*bus::asInt(bus::child(args, i)));
}

// An empty reply, used by the methods whose output signature is empty.
bus::Variant none() { return {}; }

}  // namespace

InputContext::InputContext(std::string path, std::string clientName, IBusDaemon& daemon)
    : path_(std::move(path)), clientName_(std::move(clientName)), daemon_(daemon) {}

bus::Interface InputContext::methodTable() {
  // shared_from_this throws std::bad_weak_ptr unless the context is already owned by a shared_ptr,
  // so the context must be created that way before the table is built.
  auto self = shared_from_this();
  return bus::Interface{
      kInputContextInterface,
      {
          {"CommitText", "(sa{sv}sv)", "", handler(self, &InputContext::onCommitText)},
          {"FocusIn", "", "", handler(self, &InputContext::FocusIn)},
          {"FocusOut", "", "", handler(self, &InputContext::FocusOut)},
          {"GetAllProperties", "", "a{sv}", handler(self, &InputContext::GetAllProperties)},
          {"HidePreeditText", "", "", handler(self, &InputContext::HidePreeditText)},
          {"ProcessKeyEvent", "uuu", "b", handler(self, &InputContext::ProcessKeyEvent)},
          {"Reset", "", "", handler(self, &InputContext::Reset)},
          {"SetCapabilities", "u", "", handler(self, &InputContext::SetCapabilities)},
          {"SetCursorLocation", "iiii", "", handler(self, &InputContext::SetCursorLocation)},
          {"SetCursorLocationRelative", "iiii", "", handler(self, &InputContext::SetCursorLocationRelative)},
          {"SetEngine", "s", "", handler(self, &InputContext::SetEngine)},
      },
      {
          {"CommitText", {{"text", "v"}}},
          {"ForwardKeyEvent", {{"keyval", "u"}, {"keycode", "u"}, {"state", "u"}}},
      },
  };
}

std::shared_ptr<bus::PropertySet> InputContext::makeProperties() {
  // The setters capture a weak pointer because the property set they live in is owned by the
  // context through props_; a strong capture would make a cycle that is never freed.
  std::weak_ptr<InputContext> weak = weak_from_this();
  const std::string path = path_;
  props_ = std::make_shared<bus::PropertySet>(
      kInputContextInterface,
      std::vector<bus::Property>{
          {"ContentType", "(uu)", bus::Variant::take(g_variant_new("(uu)", 0u, 0u)), bus::Access::ReadWrite,
           bus::EmitsChanged::True,
           [path](const bus::Variant& v) -> std::optional<bus::MethodError> {
             ZLOG(ibus, debug, "IC {}: ContentType changed to ({})", path, valueText(v));
             return std::nullopt;
           }},
          {"ClientCommitPreedit", "(b)", bus::Variant::take(g_variant_new("(b)", FALSE)), bus::Access::ReadWrite,
           bus::EmitsChanged::True,
           [weak, path](const bus::Variant& v) -> std::optional<bus::MethodError> {
             // The flag is the first element of the (b) tuple; it is read before the lock, and if
             // the context has already gone the write is accepted and dropped.
             const bool flag = *bus::asBool(bus::child(v, 0));
             auto ic = weak.lock();
             if (!ic) return std::nullopt;
             std::lock_guard lock(ic->mu_);
             ZLOG(ibus, debug, "IC {}: ClientCommitPreedit changed from {} to {}", path, ic->clientCommitPreedit_,
                  flag);
             ic->clientCommitPreedit_ = flag;
             return std::nullopt;
           }},
      });
  return props_;
}

std::string InputContext::introspection(const bus::Interface& table) const {
  // Reads props_, which makeProperties sets, so that call comes first.
  return bus::introspectXML(path_, {&table}, props_.get());
}

void InputContext::CommitText(const IBusText& text) {
  ZLOG(ibus, debug, "IC {}: CommitText (text={})", path_, text.Text);
  auto sent = daemon_.connection().emit(path_, kInputContextInterface, "CommitText",
                                        bus::tuple({bus::boxed(text.toVariant())}));
  if (!sent) ZLOG(ibus, error, "Emit CommitText err:{}, OPATH:{}", sent.error().text(), quote(path_));
}

void InputContext::emitPreeditCleared() {
  // libibus knows this signal as "the pre-edit is now this text, hidden"; a
  // signal name it does not know reaches a NULL class handler in libibus
  // 1.5.27 and kills the application.
  daemon_.connection().emit(path_, kInputContextInterface, "UpdatePreeditText",
                            bus::tuple({bus::boxed(MakeIBusText("").toVariant()),
                                        bus::Variant::take(g_variant_new_uint32(0)),
                                        bus::Variant::take(g_variant_new_boolean(FALSE))}));
}

bus::MethodResult InputContext::onCommitText(const bus::MethodCall& c) {
  // The signature was checked on dispatch, and GDBus only lets valid strings in.
  CommitText(*IBusText::fromVariant(bus::child(c.args, 0)));
  return none();
}

bus::MethodResult InputContext::FocusIn(const bus::MethodCall&) {
  ZLOG(ibus, debug, "IC {}: FocusIn called", path_);
  {
    std::lock_guard lock(mu_);
    isFocused_ = true;
  }
  // Called after the lock's scope closes, so mu_ is never held while the daemon takes its own
  // lock.
  daemon_.updateLastIC(shared_from_this());
  return none();
}

bus::MethodResult InputContext::FocusOut(const bus::MethodCall&) {
  ZLOG(ibus, debug, "IC {}: FocusOut called", path_);
  std::lock_guard lock(mu_);
  isFocused_ = false;
  return none();
}

bus::MethodResult InputContext::GetAllProperties(const bus::MethodCall&) {
  ZLOG(ibus, debug, "IC {}: GetAllProperties called", path_);
  // A failure from the property set goes back to the caller as the method's error.
  auto all = props_->getAll(kInputContextInterface);
  if (!all) return std::unexpected(all.error());
  // Wraps the a{sv} dictionary in a one-element tuple, which is the reply shape for the output
  // signature "a{sv}".
  return bus::tuple({*all});
}

bus::MethodResult InputContext::HidePreeditText(const bus::MethodCall&) {
  ZLOG(ibus, debug, "IC {}: HidePreeditText called", path_);
  emitPreeditCleared();
  return none();
}

bus::MethodResult InputContext::ProcessKeyEvent(const bus::MethodCall& c) {
  ZLOG(ibus, debug, "IC {}: ProcessKeyEvent (keyval={:#x}, keycode={}, state={})", path_, u32(c.args, 0),
       u32(c.args, 1), u32(c.args, 2));
  // Any key event counts as activity, so the context becomes the last active one even if FocusIn
  // never came.
  daemon_.updateLastIC(shared_from_this());
  // Keys are never consumed: the application handles its own keyboard input.
  return bus::Variant::take(g_variant_new("(b)", FALSE));
}

bus::MethodResult InputContext::Reset(const bus::MethodCall&) {
  ZLOG(ibus, debug, "IC {}: Reset called", path_);
  {
    std::lock_guard lock(mu_);
    // Reset returns capabilities and the cursor rectangle to zero, but leaves focus and
    // ClientCommitPreedit unchanged.
    capabilities_ = 0;
    cursorX_ = cursorY_ = cursorWidth_ = cursorHeight_ = 0;
  }
  emitPreeditCleared();
  return none();
}

bus::MethodResult InputContext::SetCapabilities(const bus::MethodCall& c) {
  const auto caps = u32(c.args, 0);
  ZLOG(ibus, debug, "IC {}: SetCapabilities (capabilities={:#x})", path_, caps);
  std::lock_guard lock(mu_);
  capabilities_ = caps;
  return none();
}

// Both cursor methods store through here, so a relative rectangle is kept exactly like an absolute
// one, with no translation.
void InputContext::storeCursor(const bus::Variant& args) {
  {
    std::lock_guard lock(mu_);
    cursorX_ = i32(args, 0);
    cursorY_ = i32(args, 1);
    cursorWidth_ = i32(args, 2);
    cursorHeight_ = i32(args, 3);
  }
  // Reporting a cursor position also marks this context as the last active one, again outside the
  // lock.
  daemon_.updateLastIC(shared_from_this());
}

bus::MethodResult InputContext::SetCursorLocation(const bus::MethodCall& c) {
  ZLOG(ibus, debug, "IC {}: SetCursorLocation (x={}, y={}, width={}, height={})", path_, i32(c.args, 0),
       i32(c.args, 1), i32(c.args, 2), i32(c.args, 3));
  storeCursor(c.args);
  return none();
}

bus::MethodResult InputContext::SetCursorLocationRelative(const bus::MethodCall& c) {
  ZLOG(ibus, debug, "IC {}: SetCursorLocationRelative (x={}, y={}, width={}, height={})", path_, i32(c.args, 0),
       i32(c.args, 1), i32(c.args, 2), i32(c.args, 3));
  storeCursor(c.args);
  return none();
}

bus::MethodResult InputContext::SetEngine(const bus::MethodCall& c) {
  // This line logs the requested engine name in the place where the other handlers log the path;
  // the engine itself is never changed.
  ZLOG(ibus, debug, "IC {}: SetEngine called", *bus::asString(bus::child(c.args, 0)));
  return none();
}

api::Rect InputContext::cursorRect() const {
  std::lock_guard lock(mu_);
  // The four fields are copied under one lock, so a reader never gets a rectangle mixed from two
  // updates.
  return api::Rect{cursorX_, cursorY_, cursorWidth_, cursorHeight_};
}

bool InputContext::focused() const {
  std::lock_guard lock(mu_);
  return isFocused_;
}

std::uint32_t InputContext::capabilities() const {
  std::lock_guard lock(mu_);
  return capabilities_;
}

bool InputContext::clientCommitPreedit() const {
  std::lock_guard lock(mu_);
  return clientCommitPreedit_;
}

// The plain string passes through MakeIBusText, which replaces invalid UTF-8, before it is emitted
// as a signal.
void IC::CommitText(const std::string& text) { ic_->CommitText(MakeIBusText(text)); }

api::Rect IC::GetCursorRect() { return ic_->cursorRect(); }

}  // namespace zel::ibus
