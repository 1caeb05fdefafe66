/*
 * Connects to a message bus through GDBus, serves method calls on exported objects from handler
 * functions on worker threads, fans incoming signals out to per-subscriber queues, and makes
 * synchronous calls, including to the bus daemon. Connection::open builds a shared State, installs
 * a message filter that runs on GDBus's worker thread, and starts a private main-loop thread that
 * hears the "closed" notice. The filter hands signals to State::deliver and puts calls for
 * exported paths into per-sender queues, which Workers drain through dispatch. dispatch checks
 * argument and reply types. Closing ends every SignalQueue. Destruction stops the workers, removes
 * the filter and drains the loop before releasing the GDBus objects.
 */
#include "bus/connection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bus/workers.h"
#include "core/handover.h"

namespace zel::bus {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";

// Takes ownership of e and frees it. For a remote error, the D-Bus error name goes into name and
// is stripped from the text, so message holds only the readable part. A local error leaves name
// empty, and a null e gives an all-empty Error.
Error fromGError(GError* e) {
  Error r;
  if (!e) return r;
  if (g_dbus_error_is_remote_error(e)) {
    gchar* name = g_dbus_error_get_remote_error(e);
    r.name = name ? name : "";
    g_free(name);
    g_dbus_error_strip_remote_error(e);
  }
  r.message = e->message ? e->message : "";
  g_error_free(e);
  return r;
}

// GDBus getters return null for absent header fields. Mapping them to "" lets callers compare and
// concatenate without checks.
std::string str(const char* s) { return s ? s : ""; }

using MessageRef = std::shared_ptr<GDBusMessage>;

}  // namespace

// ---------------------------------------------------------------------------
// Signal queues

class SignalQueue {
 public:
  // A capacity of 0 means unbounded, because push tests capacity_ before the size. An empty filter
  // accepts every signal.
  SignalQueue(std::size_t capacity, SignalFilter filter) : capacity_(capacity), filter_(std::move(filter)) {}

  // The filter runs before the lock, on the pushing thread, and rejected signals are not counted.
  // When the queue is full the new signal is discarded and counted: with capacity 2 and two
  // queued, a third push makes dropped_ 1 and leaves the queue as it was. Pushes after close are
  // ignored without being counted.
  void push(const Signal& s) {
    if (filter_ && !filter_(s)) return;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (capacity_ && q_.size() >= capacity_) {
        ++dropped_;
        return;
      }
      q_.push_back(s);
    }
    // Both run after mu_ is released, so a notify function may call tryPop on this queue without
    // deadlocking on the non-recursive mu_.
    cv_.notify_one();
    wake();
  }
  // With no timeout, this blocks until a signal arrives or the queue closes. After close, queued
  // signals are still returned one per call and then nullopt each time. A timed-out wait also
  // gives nullopt, so callers tell the two apart through closed().
  std::optional<Signal> pop(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !q_.empty() || closed_; };
    if (timeout) {
      if (!cv_.wait_for(lock, *timeout, ready)) return std::nullopt;
    } else {
      cv_.wait(lock, ready);
    }
    return take();
  }
  // Never waits. It returns nullopt when the queue is empty, whether or not it has been closed.
  std::optional<Signal> tryPop() {
    std::lock_guard lock(mu_);
    return take();
  }
  // Ends the queue; notify says whether the notify function hears of it.
  void close(bool notify = true) {
    {
      std::lock_guard lock(mu_);
      // closed_ is set under mu_ so that a waiter in pop, which checks the predicate under the
      // same lock, cannot miss the change.
      closed_ = true;
    }
    // All waiters are woken, because several threads may be blocked in pop and every one of them
    // must see the end.
    cv_.notify_all();
    if (notify) wake();
  }
  // Reports true only once the queue is both closed and drained, so a reader that loops on
  // !closed() still collects every queued signal.
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_ && q_.empty();
  }
  std::uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

  // An empty fn clears the function. Once notifyMu_ is taken, no earlier call is still running on
  // another thread, so after setNotify({}) returns the old function is not running elsewhere.
  void setNotify(std::function<void()> fn) {
    auto next = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
    {
      // Waits for a notify call in progress on another thread.
      std::lock_guard lock(notifyMu_);
      notify_ = next;
    }
    // pending is read after notify_ is set. A push landing between the two locks calls wake
    // itself, so the function may run twice but is never missed. A function installed late is
    // called at once if there is already something to read.
    bool pending;
    {
      std::lock_guard lock(mu_);
      pending = !q_.empty() || closed_;
    }
    if (next && pending) wake();
  }

 private:
  // Signals already queued are still delivered after a close.
  std::optional<Signal> take() {
    // The caller holds mu_.
    if (q_.empty()) return std::nullopt;
    Signal s = std::move(q_.front());
    q_.pop_front();
    return s;
  }
  void wake() {
    // Held while the function runs, so that replacing it waits for the call to
    // end; recursive, so that the function may replace itself. The local copy
    // keeps the function alive through such a replacement.
    std::lock_guard lock(notifyMu_);
    if (auto fn = notify_) (*fn)();
  }

  // mutable so that the const members closed() and dropped() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Signal> q_;
  std::size_t capacity_;
  const SignalFilter filter_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  std::recursive_mutex notifyMu_;
  // Points to a const function so that wake can take a shared copy and run it while setNotify
  // swaps in another.
  std::shared_ptr<const std::function<void()>> notify_;
};

// ---------------------------------------------------------------------------
// Connection state, shared with the filter and the handler threads

struct ObjectEntry {
  // Held through shared_ptr to const so that dispatch can copy the entry under the shared lock and
  // run a handler after releasing it. An unexport during a call then does not destroy the
  // Interface in use.
  std::vector<std::shared_ptr<const Interface>> interfaces;
  std::shared_ptr<PropertySet> props;
  std::optional<std::string> introspection;
  // unexport erases entries that become empty. dispatch treats an empty copy, which is also what
  // an unknown path yields, as UnknownObject.
  bool empty() const { return interfaces.empty() && !props && !introspection; }
};

// Shared by Connection, by the filter through a heap-held shared_ptr, by worker tasks through
// shared_from_this, and by subscriptions through weak_ptr. The filter's share is freed only by
// deleteState.
struct Connection::State : std::enable_shared_from_this<Connection::State> {
  // Owned reference, released in the Connection destructor after the loop thread has been joined.
  GDBusConnection* conn = nullptr;
  // Private context, iterated only by loopThread and then by the destructor's final drain.
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread loopThread;
  guint filterId = 0;
  // Disconnected in the destructor before conn is unreferenced, so onClosed never runs on a State
  // being torn down.
  gulong closedHandler = 0;
  Workers workers;

  // Shared by dispatch and exported, which read concurrently. The export and unexport members take
  // it exclusively.
  mutable std::shared_mutex objectsMu;
  std::map<std::string, ObjectEntry> objects;

  std::mutex subsMu;
  std::vector<std::shared_ptr<SignalQueue>> subs;
  // Atomic so that closed() and Subscription::addMatch can read it without a lock. It is only set
  // under subsMu, so subscribe's check-then-push cannot interleave with markClosed.
  std::atomic<bool> isClosed{false};

  // close() and GDBus's "closed" notice (on the loop thread) may both get here;
  // endMu makes the later one wait until the earlier one has ended every queue,
  // so that when close() returns each subscriber has heard of the end.
  std::mutex endMu;

  // Idempotent: a second call swaps out an already empty list. Queues are closed outside subsMu so
  // that their notify functions do not run under it.
  void markClosed() {
    std::lock_guard end(endMu);
    std::vector<std::shared_ptr<SignalQueue>> ended;
    {
      std::lock_guard lock(subsMu);
      isClosed = true;
      ended.swap(subs);
    }
    for (auto& q : ended) q->close();
  }

  // Runs on the GDBus worker thread only, so every queue sees the signals in the
  // order they came. The queues are handed the signal outside the lock, so that
  // their filters and notify functions never run under it.
  void deliver(GDBusMessage* msg) {
    // A signal with no arguments has a null body. It is replaced by an empty tuple so that
    // subscribers always get a tuple.
    GVariant* body = g_dbus_message_get_body(msg);
    Signal s{str(g_dbus_message_get_sender(msg)), str(g_dbus_message_get_path(msg)),
             str(g_dbus_message_get_interface(msg)), str(g_dbus_message_get_member(msg)),
             body ? Variant::ref(body) : emptyTuple()};
    // A copy of the list is taken, so a subscription detaching at this moment may still have this
    // one signal queued before its queue closes.
    std::vector<std::shared_ptr<SignalQueue>> now;
    {
      std::lock_guard lock(subsMu);
      now = subs;
    }
    for (auto& q : now) q->push(s);
  }

  // Only the path counts, not the interface. The filter uses this to decide which calls to take
  // over.
  bool exported(const char* path) const {
    if (!path) return false;
    std::shared_lock lock(objectsMu);
    return objects.count(path) != 0;
  }

  // The reply is skipped when the caller asked for none. A null body sends a reply without
  // arguments, as a method with no outputs needs.
  void reply(GDBusMessage* call, const Variant& body) {
    if (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) return;
    GDBusMessage* r = g_dbus_message_new_method_reply(call);
    if (body) g_dbus_message_set_body(r, body.get());
    g_dbus_connection_send_message(conn, r, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(r);
  }

  // new_method_error_literal puts the message into the body as a string. Without a message the
  // body is removed, so the error carries only its name.
  void replyError(GDBusMessage* call, const MethodError& err) {
    if (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) return;
    GDBusMessage* r = g_dbus_message_new_method_error_literal(call, err.name.c_str(),
                                                              err.message.value_or("").c_str());
    if (!err.message) g_dbus_message_set_body(r, nullptr);
    g_dbus_connection_send_message(conn, r, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(r);
  }

  void dispatch(GDBusMessage* msg);

  // Calls from one sender are served in the order it sent them, as a client of
  // an input method expects (FocusIn on one context and then on another must
  // leave the second one active); different senders are served concurrently.
  // Calls this connection makes to itself are not ordered, so a handler may call
  // another of our objects without waiting for itself.
  std::mutex callsMu;
  // A key is present exactly while a drain task for that sender is scheduled or running.
  std::map<std::string, std::deque<MessageRef>> pendingCalls;  // senders being drained

  // For example, sender ":1.5" sends A and then B. A creates the entry and submits a drain. B
  // finds the entry, is appended and returns. The drain dispatches A, then B, and then erases the
  // empty entry, so a later C starts a new drain.
  void enqueueCall(MessageRef ref) {
    std::string sender = str(g_dbus_message_get_sender(ref.get()));
    const char* self = g_dbus_connection_get_unique_name(conn);
    // Calls with no sender, and calls from this connection itself, go straight to the workers with
    // no ordering.
    if (sender.empty() || (self && sender == self)) {
      workers.submit([st = shared_from_this(), ref] { st->dispatch(ref.get()); });
      return;
    }
    {
      std::lock_guard lock(callsMu);
      auto [it, fresh] = pendingCalls.try_emplace(sender);
      it->second.push_back(std::move(ref));
      if (!fresh) return;  // that sender's drain task takes it in turn
    }
    // When the workers refuse the task, the sender's entry is erased, and with it every message
    // queued there, which drops their references without a reply.
    if (!workers.submit([st = shared_from_this(), sender] { st->drainCalls(sender); })) {
      std::lock_guard lock(callsMu);
      pendingCalls.erase(sender);
    }
  }

  // The emptiness check and the erase happen under callsMu, the same lock enqueueCall uses to
  // decide whether to start a drain, so no message is left behind between the two. dispatch runs
  // unlocked, so new calls are queued while a handler runs.
  void drainCalls(const std::string& sender) {
    for (;;) {
      MessageRef next;
      {
        std::lock_guard lock(callsMu);
        auto it = pendingCalls.find(sender);
        if (it == pendingCalls.end()) return;
        if (it->second.empty()) {
          pendingCalls.erase(it);
          return;
        }
        next = std::move(it->second.front());
        it->second.pop_front();
      }
      dispatch(next.get());
    }
  }
  MethodResult properties(const ObjectEntry& obj, const std::string& path, const std::string& member,
                          const Variant& args);
};

namespace {

// got and want are GVariant type strings such as "(s)".
MethodError invalidArgs(const std::string& got, const std::string& want) {
  return {errors::InvalidArgs,
          "Type of message, '" + got + "', does not match expected type '" + want + "'"};
}

MethodError unknownMethod(const std::string& iface, const std::string& member) {
  return {errors::UnknownMethod, "No such method '" + member + "' in interface '" + iface + "'"};
}

MethodError unknownInterface(const std::string& iface, const std::string& path) {
  return {errors::UnknownInterface,
          "No such interface '" + iface + "' on object at path " + path};
}

}  // namespace

// Requires obj.props to be non-null, which dispatch ensures through wantsProperties. arg
// dereferences asString, and it is only used after the signature check has shown that those
// children are strings.
MethodResult Connection::State::properties(const ObjectEntry& obj, const std::string& path,
                                           const std::string& member, const Variant& args) {
  PropertySet& props = *obj.props;
  const std::string sig = args.type();
  auto arg = [&](std::size_t i) { return *asString(child(args, i)); };
  if (member == "Get") {
    if (sig != "(ss)") return std::unexpected(invalidArgs(sig, "(ss)"));
    auto v = props.get(arg(0), arg(1));
    if (!v) return std::unexpected(v.error());
    // The value is boxed so that the reply has the type (v).
    return tuple({boxed(*v)});
  }
  if (member == "GetAll") {
    if (sig != "(s)") return std::unexpected(invalidArgs(sig, "(s)"));
    // Whatever getAll returned is wrapped, unchanged, as the single reply argument.
    auto v = props.getAll(arg(0));
    if (!v) return std::unexpected(v.error());
    return tuple({*v});
  }
  if (member == "Set") {
    if (sig != "(ssv)") return std::unexpected(invalidArgs(sig, "(ssv)"));
    const std::string iface = arg(0), name = arg(1);
    // Strips the v wrapper, so the PropertySet receives the inner value.
    Variant value = unbox(child(args, 2));
    if (auto err = props.set(iface, name, value)) return std::unexpected(*err);
    // After a successful set, props.emits decides the signal. True sends the new value, for
    // example ("a.b", {"Volume": <5>}, []). Invalidates sends only the name in the last list, with
    // an empty dict. Any other value sends nothing.
    Variant changed;
    switch (props.emits(name)) {
      case EmitsChanged::True: {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", name.c_str(), value.get());
        changed = Variant::take(g_variant_new("(sa{sv}as)", iface.c_str(), &b, nullptr));
        break;
      }
      case EmitsChanged::Invalidates: {
        const char* names[] = {name.c_str(), nullptr};
        changed = Variant::take(g_variant_new("(sa{sv}^as)", iface.c_str(), nullptr, names));
        break;
      }
      default: break;
    }
    if (changed) {
      GError* e = nullptr;
      // The signal is broadcast from the called path. If emitting fails, the caller gets a Failed
      // error, but the value stays set.
      if (!g_dbus_connection_emit_signal(conn, nullptr, path.c_str(), kProperties,
                                         "PropertiesChanged", changed.get(), &e))
        return std::unexpected(MethodError::failed(fromGError(e).text()));
    }
    // A null Variant makes reply send an empty body.
    return Variant();
  }
  return std::unexpected(unknownMethod(kProperties, member));
}

void Connection::State::dispatch(GDBusMessage* msg) {
  const std::string path = str(g_dbus_message_get_path(msg));
  const std::string iface = str(g_dbus_message_get_interface(msg));
  const std::string member = str(g_dbus_message_get_member(msg));
  GVariant* rawBody = g_dbus_message_get_body(msg);
  const Variant args = rawBody ? Variant::ref(rawBody) : emptyTuple();

  // The entry is copied, so the read lock is released before any handler runs.
  ObjectEntry obj;
  {
    std::shared_lock lock(objectsMu);
    auto it = objects.find(path);
    if (it != objects.end()) obj = it->second;
  }
  if (obj.empty()) {
    replyError(msg, {errors::UnknownObject, "No such object path '" + path + "'"});
    return;
  }

  // Introspectable and Properties are answered here, from the object's own tables.
  const bool wantsIntrospect =
      iface == kIntrospectable || (iface.empty() && member == "Introspect" && obj.introspection);
  // Without a PropertySet, Properties calls go to the object's own table, if any.
  const bool wantsProperties =
      obj.props && (iface == kProperties || (iface.empty() && (member == "Get" || member == "GetAll" || member == "Set")));
  // Without an interface, Introspect goes here only when the object has a document; otherwise the
  // call falls through to the exported interfaces. Naming Introspectable on an object with no
  // document gives UnknownInterface.
  if (wantsIntrospect) {
    if (!obj.introspection) return replyError(msg, unknownInterface(kIntrospectable, path));
    if (member != "Introspect") return replyError(msg, unknownMethod(kIntrospectable, member));
    if (args.type() != "()") return replyError(msg, invalidArgs(args.type(), "()"));
    return reply(msg, tuple({string(*obj.introspection)}));
  }
  if (wantsProperties) {
    auto r = properties(obj, path, member, args);
    if (!r) return replyError(msg, r.error());
    return reply(msg, *r);
  }

  // With an interface named, only that interface is examined, and the loop stops there even if the
  // member is missing. With none named, the first interface in export order that has the member
  // wins. For example, with [A, B] where only B has "Ping", B is chosen.
  const Interface* target = nullptr;
  const Method* method = nullptr;
  for (const auto& i : obj.interfaces) {
    if (!iface.empty() && i->name != iface) continue;
    target = i.get();
    method = i->find(member);
    if (method || !iface.empty()) break;
  }
  // Only a named interface can be missing. An unnamed miss keeps the last interface as target but
  // leaves method null.
  if (!target && !iface.empty()) return replyError(msg, unknownInterface(iface, path));
  if (!method) return replyError(msg, unknownMethod(iface, member));

  // method->in holds the argument types without parentheses, so "su" becomes "(su)". The
  // comparison is exact, and a call without arguments matches only "()" because of the empty tuple
  // set above.
  const std::string want = "(" + method->in + ")";
  if (args.type() != want) return replyError(msg, invalidArgs(args.type(), want));

  // The handler sees the matched interface's name even when the caller named none.
  MethodCall call{str(g_dbus_message_get_sender(msg)), path, target->name, member, args};
  MethodResult result;
  // Exceptions become Failed replies, so a throwing handler never unwinds through the worker
  // thread.
  try {
    result = method->handler(call);
  } catch (const std::exception& e) {
    result = std::unexpected(MethodError::failed(e.what()));
  } catch (...) {
    result = std::unexpected(MethodError::failed("internal error"));
  }
  if (!result) return replyError(msg, result.error());
  // A null result counts as an empty tuple, so a method declared with out "" may return Variant().
  Variant out = *result ? *result : emptyTuple();
  // A reply whose type differs from the declared one is never sent; the caller gets a Failed error
  // naming both types.
  const std::string wantOut = "(" + method->out + ")";
  if (out.type() != wantOut)
    return replyError(msg, MethodError::failed("reply of type " + out.type() + " where " + wantOut +
                                                " was declared"));
  reply(msg, out);
}

namespace {

// Runs on GDBus's worker thread for every message. Returning msg lets GDBus go on handling it, and
// returning nullptr consumes it. Outgoing messages pass untouched.
GDBusMessage* filter(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer data) {
  if (!incoming) return msg;
  // Paired with handover::publish in open and handover::receive in deleteState, on the same data
  // pointer.
  handover::Visit visit(data);
  auto& st = *static_cast<std::shared_ptr<Connection::State>*>(data);
  switch (g_dbus_message_get_message_type(msg)) {
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
      // Signals are delivered to the queues and still returned, so GDBus's own signal
      // subscriptions also receive them.
      st->deliver(msg);
      return msg;
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL: {
      const char* iface = g_dbus_message_get_interface(msg);
      // Peer calls, and calls to paths with nothing exported, are left for GDBus to answer.
      if ((iface && std::strcmp(iface, kPeer) == 0) || !st->exported(g_dbus_message_get_path(msg)))
        return msg;
      // The call is ours from here on: the message reference goes to the handler task.
      MessageRef ref(msg, g_object_unref);
      st->enqueueCall(std::move(ref));
      return nullptr;
    }
    default:
      return msg;
  }
}

// Called by GDBus when the filter is removed. It deletes the heap shared_ptr, dropping the
// filter's share of State.
void deleteState(gpointer data) {
  handover::receive(data);
  delete static_cast<std::shared_ptr<Connection::State>*>(data);
}

// data is a raw State*. It remains valid because the destructor disconnects this handler before
// releasing State.
void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<Connection::State*>(data)->markClosed();
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection

struct Subscription::Impl {
  std::shared_ptr<SignalQueue> queue;
  // Weak so that a subscription outliving its Connection does not keep State alive. detach then
  // skips removal from the list.
  std::weak_ptr<Connection::State> owner;
  GDBusConnection* matchConn = nullptr;  // a reference of its own, held while rules are added
  // Rules added through Subscription::addMatch, removed again on detach.
  std::vector<std::string> rules;

  // The queue leaves the list first, so deliver stops choosing it. Clearing the notify function
  // waits for a call already running on another thread. The queue is then closed without a final
  // notification.
  void detach() {
    if (auto st = owner.lock()) {
      std::lock_guard lock(st->subsMu);
      std::erase(st->subs, queue);
    }
    owner.reset();
    queue->setNotify({});
    queue->close(false);
    removeRules();
  }
  // RemoveMatch is sent without waiting for a reply, so detach does not block on the bus. Sending
  // is skipped on a closed connection, but the rules and the reference are always released.
  void removeRules() {
    if (!matchConn) return;
    if (!g_dbus_connection_is_closed(matchConn)) {
      for (const auto& rule : rules) {
        GDBusMessage* m = g_dbus_message_new_method_call(kBusName, kBusPath, kBusName, "RemoveMatch");
        g_dbus_message_set_body(m, g_variant_new("(s)", rule.c_str()));
        g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        g_dbus_connection_send_message(matchConn, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(m);
      }
    }
    rules.clear();
    g_object_unref(matchConn);
    matchConn = nullptr;
  }
};

// Resolves the session bus address without connecting. On failure the GDBus error is converted,
// and freed, by fromGError.
std::expected<std::string, Error> Connection::sessionAddress() {
  GError* e = nullptr;
  gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!a) return std::unexpected(fromGError(e));
  std::string r = a;
  g_free(a);
  return r;
}

std::expected<std::unique_ptr<Connection>, Error> Connection::open(const std::string& address) {
  auto st = std::make_shared<State>();
  // GDBus announces "closed" in the context the connection was made in; ours is
  // iterated by a small thread of its own, so nothing depends on a default main loop.
  st->ctx = g_main_context_new();
  // The context is pushed only for the construction call, and it is popped at once so the caller's
  // thread default is left as it was.
  g_main_context_push_thread_default(st->ctx);
  GError* e = nullptr;
  st->conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_main_context_pop_thread_default(st->ctx);
  // On failure only the context has to be released, because no filter, handler or thread exists
  // yet.
  if (!st->conn) {
    g_main_context_unref(st->ctx);
    st->ctx = nullptr;
    return std::unexpected(fromGError(e));
  }
  // Keeps the process running when the bus connection goes away.
  g_dbus_connection_set_exit_on_close(st->conn, FALSE);
  // The raw State pointer is enough here; see onClosed.
  st->closedHandler = g_signal_connect(st->conn, "closed", G_CALLBACK(onClosed), st.get());
  // The filter runs on GDBus's worker thread from here on: the state it reaches is
  // complete now, and GDBus's lock (unseen by ThreadSanitizer) orders the rest.
  auto* shared = new std::shared_ptr<State>(st);
  handover::publish(shared);
  // GDBus owns shared from here on and frees it through deleteState when the filter is removed.
  st->filterId = g_dbus_connection_add_filter(st->conn, filter, shared, deleteState);
  st->loop = g_main_loop_new(st->ctx, FALSE);
  st->loopThread = std::thread([loop = st->loop] { g_main_loop_run(loop); });
  // A connection that closed before the handler was connected would never announce it. Marking the
  // State closed here makes later subscribe calls hand out ended queues.
  if (g_dbus_connection_is_closed(st->conn)) st->markClosed();
  return std::unique_ptr<Connection>(new Connection(st));
}

Connection::Connection(std::shared_ptr<State> s) : s_(std::move(s)) {}

// Order matters. close ends the queues, the workers stop before the filter goes, and the loop is
// joined before the handler is disconnected and the objects are unreferenced.
Connection::~Connection() {
  close();
  s_->workers.stop();
  g_dbus_connection_remove_filter(s_->conn, s_->filterId);
  // Let the loop run what close() scheduled (the "closed" notice) before it quits,
  // so no source is left holding the connection.
  GSource* quit = g_idle_source_new();
  g_source_set_priority(quit, G_PRIORITY_LOW);
  g_source_set_callback(
      quit, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      s_->loop, nullptr);
  g_source_attach(quit, s_->ctx);
  g_source_unref(quit);
  if (s_->loopThread.joinable()) s_->loopThread.join();
  // Dispatches, without blocking, whatever sources are still pending in the context after the loop
  // thread has left, until none remain.
  while (g_main_context_iteration(s_->ctx, FALSE)) {
  }
  g_signal_handler_disconnect(s_->conn, s_->closedHandler);
  g_object_unref(s_->conn);
  s_->conn = nullptr;
  g_main_loop_unref(s_->loop);
  g_main_context_unref(s_->ctx);
}

// A borrowed pointer, valid while this Connection exists.
GDBusConnection* Connection::raw() const { return s_->conn; }

// "" when the connection has no unique name.
std::string Connection::uniqueName() const { return str(g_dbus_connection_get_unique_name(s_->conn)); }

// An empty interface name fails the check, so exportProperties rejects a null PropertySet here.
static std::expected<void, std::string> checkNames(const std::string& path, const std::string& iface) {
  if (!g_variant_is_object_path(path.c_str())) return std::unexpected("invalid object path: " + path);
  if (!g_dbus_is_interface_name(iface.c_str())) return std::unexpected("invalid interface name: " + iface);
  return {};
}

std::expected<void, std::string> Connection::exportInterface(const std::string& path, Interface iface) {
  if (auto ok = checkNames(path, iface.name); !ok) return ok;
  // Properties may be served by a table of its own (an object that answers with
  // errors of its own), unless a PropertySet serves it.
  if (iface.name == kIntrospectable || iface.name == kPeer)
    return std::unexpected("interface " + iface.name + " is served by the connection");
  // objects[path] creates the entry if needed, hence the exclusive lock.
  std::unique_lock lock(s_->objectsMu);
  auto& obj = s_->objects[path];
  // A Properties table and a PropertySet exclude each other; exportProperties enforces the same
  // from the other side.
  if (iface.name == kProperties && obj.props)
    return std::unexpected(std::string(kProperties) + " already exported at " + path);
  for (const auto& i : obj.interfaces)
    if (i->name == iface.name) return std::unexpected("interface " + iface.name + " already exported at " + path);
  // Appended in export order, which dispatch follows when a call names no interface.
  obj.interfaces.push_back(std::make_shared<const Interface>(std::move(iface)));
  return {};
}

// props->interface() is used only to validate the name; a null props yields "" and is rejected.
std::expected<void, std::string> Connection::exportProperties(const std::string& path,
                                                              std::shared_ptr<PropertySet> props) {
  if (auto ok = checkNames(path, props ? props->interface() : ""); !ok) return ok;
  std::unique_lock lock(s_->objectsMu);
  auto& obj = s_->objects[path];
  const bool table = std::any_of(obj.interfaces.begin(), obj.interfaces.end(),
                                 [](const auto& i) { return i->name == kProperties; });
  if (obj.props || table) return std::unexpected(std::string(kProperties) + " already exported at " + path);
  obj.props = std::move(props);
  return {};
}

// The document must pass isValidString, because dispatch returns it as a D-Bus string.
std::expected<void, std::string> Connection::exportIntrospection(const std::string& path, std::string xml) {
  if (!g_variant_is_object_path(path.c_str())) return std::unexpected("invalid object path: " + path);
  if (!isValidString(xml)) return std::unexpected("introspection document is not valid UTF-8");
  std::unique_lock lock(s_->objectsMu);
  auto& obj = s_->objects[path];
  if (obj.introspection) return std::unexpected(std::string(kIntrospectable) + " already exported at " + path);
  obj.introspection = std::move(xml);
  return {};
}

// Returns whether anything was removed. kProperties removes the PropertySet when there is one;
// otherwise it falls through to the interface list, where a Properties table is found.
bool Connection::unexport(const std::string& path, const std::string& interface) {
  std::unique_lock lock(s_->objectsMu);
  auto it = s_->objects.find(path);
  if (it == s_->objects.end()) return false;
  ObjectEntry& obj = it->second;
  bool found = false;
  if (interface == kProperties && obj.props) {
    found = true;
    obj.props.reset();
  } else if (interface == kIntrospectable) {
    found = obj.introspection.has_value();
    obj.introspection.reset();
  } else {
    std::erase_if(obj.interfaces, [&](const auto& i) {
      const bool hit = i->name == interface;
      found = found || hit;
      return hit;
    });
  }
  // An empty entry is erased so that exported() stops claiming the path and calls to it are left
  // to GDBus.
  if (obj.empty()) s_->objects.erase(it);
  return found;
}

// An empty destination broadcasts the signal. A null body sends a signal with no arguments.
std::expected<void, Error> Connection::emit(const std::string& path, const std::string& interface,
                                            const std::string& member, const Variant& body,
                                            const std::string& destination) {
  if (!g_variant_is_object_path(path.c_str()) || !g_dbus_is_interface_name(interface.c_str()) ||
      !g_dbus_is_member_name(member.c_str()) ||
      (!destination.empty() && !g_dbus_is_name(destination.c_str())))
    return std::unexpected(Error{"", "invalid signal address " + path + " " + interface + "." + member});
  if (body && !g_variant_is_of_type(body.get(), G_VARIANT_TYPE_TUPLE))
    return std::unexpected(Error{"", "signal body must be a tuple, not " + body.type()});
  GError* e = nullptr;
  if (!g_dbus_connection_emit_signal(s_->conn, destination.empty() ? nullptr : destination.c_str(),
                                     path.c_str(), interface.c_str(), member.c_str(), body.get(), &e))
    return std::unexpected(fromGError(e));
  return {};
}

// Each subscription receives every signal reaching this connection that passes its filter,
// including signals matched by other subscriptions' rules. On a closed connection, the
// subscription starts already closed, so next returns nullopt at once.
Subscription Connection::subscribe(std::size_t capacity, SignalFilter filter) {
  Subscription sub;
  sub.impl_ = std::make_unique<Subscription::Impl>();
  auto q = std::make_shared<SignalQueue>(capacity, std::move(filter));
  {
    std::lock_guard lock(s_->subsMu);
    if (s_->isClosed)
      q->close();
    else
      s_->subs.push_back(q);
  }
  sub.impl_->queue = q;
  sub.impl_->owner = s_;
  return sub;
}

namespace {

// Invalid addresses are turned into an Error here rather than reaching GDBus's own argument
// checks. An empty destination or interface is passed as null, and an empty replyType skips the
// check of the reply type. timeoutMs -1 means GDBus's default timeout.
std::expected<Variant, Error> callOn(GDBusConnection* conn, const std::string& destination, const std::string& path,
                                     const std::string& interface, const std::string& member, const Variant& args,
                                     const std::string& replyType, int timeoutMs) {
  if ((!destination.empty() && !g_dbus_is_name(destination.c_str())) ||
      !g_variant_is_object_path(path.c_str()) ||
      (!interface.empty() && !g_dbus_is_interface_name(interface.c_str())) ||
      !g_dbus_is_member_name(member.c_str()))
    return std::unexpected(Error{"", "invalid call address " + destination + " " + path + " " +
                                         interface + "." + member});
  if (args && !g_variant_is_of_type(args.get(), G_VARIANT_TYPE_TUPLE))
    return std::unexpected(Error{"", "call arguments must be a tuple, not " + args.type()});
  if (!replyType.empty() && !g_variant_type_string_is_valid(replyType.c_str()))
    return std::unexpected(Error{"", "invalid reply type " + replyType});
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      conn, destination.empty() ? nullptr : destination.c_str(), path.c_str(),
      interface.empty() ? nullptr : interface.c_str(), member.c_str(), args.get(),
      replyType.empty() ? nullptr : G_VARIANT_TYPE(replyType.c_str()), G_DBUS_CALL_FLAGS_NONE,
      timeoutMs, nullptr, &e);
  if (!r) return std::unexpected(fromGError(e));
  return Variant::take(r);
}

}  // namespace

std::expected<Variant, Error> Connection::call(const std::string& destination, const std::string& path,
                                               const std::string& interface, const std::string& member,
                                               const Variant& args, const std::string& replyType,
                                               int timeoutMs) {
  return callOn(s_->conn, destination, path, interface, member, args, replyType, timeoutMs);
}

// Returns the bus daemon's numeric reply code; flags are passed through unchanged.
std::expected<std::uint32_t, Error> Connection::requestName(const std::string& name, std::uint32_t flags) {
  if (!g_dbus_is_name(name.c_str())) return std::unexpected(Error{"", "invalid bus name " + name});
  auto r = call(kBusName, kBusPath, kBusName, "RequestName",
                Variant::take(g_variant_new("(su)", name.c_str(), flags)), "(u)");
  if (!r) return std::unexpected(r.error());
  // The "(u)" reply type is checked by GDBus, so child 0 is an integer.
  return static_cast<std::uint32_t>(*asInt(child(*r, 0)));
}

std::expected<std::uint32_t, Error> Connection::releaseName(const std::string& name) {
  if (!g_dbus_is_name(name.c_str())) return std::unexpected(Error{"", "invalid bus name " + name});
  auto r = call(kBusName, kBusPath, kBusName, "ReleaseName", tuple({string(name)}), "(u)");
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint32_t>(*asInt(child(*r, 0)));
}

std::expected<std::string, Error> Connection::getNameOwner(const std::string& name) {
  if (!g_dbus_is_name(name.c_str())) return std::unexpected(Error{"", "invalid bus name " + name});
  auto r = call(kBusName, kBusPath, kBusName, "GetNameOwner", tuple({string(name)}), "(s)");
  if (!r) return std::unexpected(r.error());
  return *asString(child(*r, 0));
}

// Sends no arguments; a null Variant gives an empty body.
std::expected<std::string, Error> Connection::getId() {
  auto r = call(kBusName, kBusPath, kBusName, "GetId", Variant(), "(s)");
  if (!r) return std::unexpected(r.error());
  return *asString(child(*r, 0));
}

// Not tied to any subscription: the rule stays until removeMatch or the end of the connection.
std::expected<void, Error> Connection::addMatch(const std::string& rule) {
  if (!isValidString(rule)) return std::unexpected(Error{"", "match rule is not valid UTF-8"});
  auto r = call(kBusName, kBusPath, kBusName, "AddMatch", tuple({string(rule)}), "()");
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, Error> Connection::removeMatch(const std::string& rule) {
  if (!isValidString(rule)) return std::unexpected(Error{"", "match rule is not valid UTF-8"});
  auto r = call(kBusName, kBusPath, kBusName, "RemoveMatch", tuple({string(rule)}), "()");
  if (!r) return std::unexpected(r.error());
  return {};
}

// The close is synchronous. markClosed is called directly instead of waiting for the "closed"
// notice on the loop thread; endMu orders the two calls.
void Connection::close() {
  if (!g_dbus_connection_is_closed(s_->conn))
    g_dbus_connection_close_sync(s_->conn, nullptr, nullptr);
  s_->markClosed();
}

// Reflects markClosed, not GDBus's own state, so it is true once the queues have ended.
bool Connection::closed() const { return s_->isClosed; }

// ---------------------------------------------------------------------------
// Subscription

Subscription::Subscription() = default;
Subscription::Subscription(Subscription&&) noexcept = default;
// The subscription being overwritten is closed first, so its queue ends and its rules are removed.
Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Subscription::~Subscription() { close(); }

// A default-constructed or moved-from subscription returns nullopt at once instead of blocking.
std::optional<Signal> Subscription::next() {
  if (!impl_) return std::nullopt;
  return impl_->queue->pop(std::nullopt);
}

std::optional<Signal> Subscription::next(std::chrono::milliseconds timeout) {
  if (!impl_) return std::nullopt;
  return impl_->queue->pop(timeout);
}

// Never blocks, even on an empty subscription.
std::optional<Signal> Subscription::tryNext() {
  if (!impl_) return std::nullopt;
  return impl_->queue->tryPop();
}

void Subscription::setNotify(std::function<void()> notify) {
  if (impl_) impl_->queue->setNotify(std::move(notify));
}

// The rule is recorded only after the bus has accepted it. The first rule takes a connection
// reference of its own, so detach can still send RemoveMatch once the State is gone.
std::expected<void, Error> Subscription::addMatch(const std::string& rule) {
  if (!isValidString(rule)) return std::unexpected(Error{"", "match rule is not valid UTF-8"});
  auto st = impl_ ? impl_->owner.lock() : nullptr;
  if (!st || st->isClosed) return std::unexpected(Error{"", "subscription has ended"});
  auto r = callOn(st->conn, kBusName, kBusPath, kBusName, "AddMatch", tuple({string(rule)}), "()", -1);
  if (!r) return std::unexpected(r.error());
  if (!impl_->matchConn) impl_->matchConn = G_DBUS_CONNECTION(g_object_ref(st->conn));
  impl_->rules.push_back(rule);
  return {};
}

// Also true with no impl, so callers can loop on !closed() on any subscription.
bool Subscription::closed() const { return !impl_ || impl_->queue->closed(); }

std::uint64_t Subscription::dropped() const { return impl_ ? impl_->queue->dropped() : 0; }

// Repeatable: a second detach finds nothing in the list and no rules left, and queued signals stay
// readable.
void Subscription::close() {
  if (impl_) impl_->detach();
}


// ---------------------------------------------------------------------------
// RemoteObject

std::expected<Variant, Error> RemoteObject::call(const std::string& interface, const std::string& member,
                                                 const Variant& args, const std::string& replyType,
                                                 int timeoutMs) const {
  // An empty destination would mean "no destination" to Connection::call.
  if (!conn || !g_dbus_is_name(name.c_str())) return std::unexpected(Error{"", "invalid bus name \"" + name + "\""});
  // A bad path is rejected here with a message naming it, before Connection::call would reject it
  // with a generic one.
  if (!g_variant_is_object_path(path.c_str()))
    return std::unexpected(Error{"", "invalid object path \"" + path + "\""});
  return conn->call(name, path, interface, member, args, replyType, timeoutMs);
}

std::expected<Variant, Error> RemoteObject::getProperty(const std::string& interface,
                                                        const std::string& property) const {
  // Properties.Get replies with the value boxed in a variant, hence "(v)" and the unbox below.
  auto r = call(kProperties, "Get", tuple({string(interface), string(property)}), "(v)");
  if (!r) return std::unexpected(r.error());
  return unbox(child(*r, 0));
}

std::expected<Variant, Error> RemoteObject::getAllProperties(const std::string& interface) const {
  // Returns the a{sv} dictionary itself, taken out of the reply tuple.
  auto r = call(kProperties, "GetAll", tuple({string(interface)}), "(a{sv})");
  if (!r) return std::unexpected(r.error());
  return child(*r, 0);
}

}  // namespace zel::bus
