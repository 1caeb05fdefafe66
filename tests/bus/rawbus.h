// A plain GDBus client connection for tests: independent of the bus layer under
// test, it sends raw messages and records every signal it receives.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/variant.h"
#include "core/handover.h"

namespace zel::testing {

// One signal as the filter recorded it. Header fields that the message lacks are stored as "", and
// `body` is a null Variant when the signal carried no body.
struct RawSignal {
  std::string sender, path, interface, member;
  bus::Variant body;
};

// Outcome of `RawClient::call`. `error` is "local" when no reply arrived at all, for example on a
// timeout or a failed send, and then `errorText` holds the GError message.
struct RawReply {
  bus::Variant body;       // the reply body, null when there is none
  std::string error;       // error name, "" on success
  bool errorHasBody = false;
  std::string errorText;   // first string of an error body
  bool ok() const { return error.empty(); }
};

class RawClient {
 public:
  // Connects to the bus at `address` as an authenticated message-bus client, which gives the
  // connection a unique name. On failure it throws `std::runtime_error` carrying the GError
  // message, so a constructed client always has a connection.
  explicit RawClient(const std::string& address) {
    GError* e = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!conn_) {
      std::string m = e->message;
      g_error_free(e);
      throw std::runtime_error("RawClient: " + m);
    }
    // Without this, GDBus would end the whole test process when the bus connection closes.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    // The filter runs on GDBus's worker thread, and may still run after it is
    // removed: it gets an inbox of its own, released by GDBus when it is done.
    auto* held = new std::shared_ptr<Inbox>(inbox_);
    handover::publish(held);
    // The destroy notify is the only place the heap box is freed. It runs once GDBus no longer
    // uses the filter, so the Inbox lives on until then even after this client is gone. The
    // returned id is kept for removal in the destructor.
    filter_ = g_dbus_connection_add_filter(conn_, &RawClient::filter, held, [](gpointer data) {
      handover::receive(data);
      delete static_cast<std::shared_ptr<Inbox>*>(data);
    });
  }
  // Removes the filter before closing, so no further signals are recorded. The filter's own box
  // may still outlive this object until its destroy notify runs.
  ~RawClient() {
    g_dbus_connection_remove_filter(conn_, filter_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Borrowed pointer; no reference is added, so it is valid only while this client lives.
  GDBusConnection* get() const { return conn_; }
  std::string name() const { return g_dbus_connection_get_unique_name(conn_); }

  // A method call; args may be a floating tuple or null.
  RawReply call(const std::string& dest, const std::string& path, const std::string& iface,
                const std::string& member, GVariant* args = nullptr, int timeoutMs = 10000) {
    // An empty `iface` becomes null, so the message carries no interface field at all.
    GDBusMessage* m = g_dbus_message_new_method_call(dest.c_str(), path.c_str(),
                                                     iface.empty() ? nullptr : iface.c_str(), member.c_str());
    // A floating `args` is sunk by the message, so the caller hands it over and does not unref it.
    if (args) g_dbus_message_set_body(m, args);
    GError* e = nullptr;
    // Blocks the calling thread until a reply or error message arrives, or until `timeoutMs`
    // expires.
    GDBusMessage* r = g_dbus_connection_send_message_with_reply_sync(
        conn_, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeoutMs, nullptr, nullptr, &e);
    g_object_unref(m);
    RawReply out;
    // No reply message at all: the failure is reported as the pseudo error name "local" rather
    // than a bus error name.
    if (!r) {
      out.error = "local";
      out.errorText = e->message;
      g_error_free(e);
      return out;
    }
    GVariant* body = g_dbus_message_get_body(r);
    // For error replies only the error name, whether a body exists, and a leading string are kept.
    // For example, a body of ("Nothing",) gives `errorText` "Nothing"; a non-string first child
    // leaves it "".
    if (g_dbus_message_get_message_type(r) == G_DBUS_MESSAGE_TYPE_ERROR) {
      out.error = g_dbus_message_get_error_name(r);
      out.errorHasBody = body != nullptr;
      if (body && g_variant_n_children(body) > 0) {
        GVariant* first = g_variant_get_child_value(body, 0);
        if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) out.errorText = g_variant_get_string(first, nullptr);
        g_variant_unref(first);
      }
    } else if (body) {
      // The body belongs to `r`, which is released just below, so it is held through
      // `bus::Variant::ref` first.
      out.body = bus::Variant::ref(body);
    }
    g_object_unref(r);
    return out;
  }

  // Asks the bus daemon to route broadcast signals matching `rule` to this connection. It throws
  // with the bus's error text if the rule is refused.
  void addMatch(const std::string& rule) {
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                  g_variant_new("(s)", rule.c_str()));
    if (!r.ok()) throw std::runtime_error("AddMatch: " + r.errorText);
  }

  // Waits for the next recorded signal that has this member ("" for any).
  bool waitSignal(RawSignal& out, const std::string& member = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Each pass scans the whole queue oldest first and removes only the first match, so
    // non-matching signals stay queued in order. The deadline is fixed once, so spurious wakeups
    // do not extend the wait. On timeout `out` is left untouched.
    auto& in = *inbox_;
    std::unique_lock lock(in.mu);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = in.signals.begin(); it != in.signals.end(); ++it) {
        if (member.empty() || it->member == member) {
          out = *it;
          in.signals.erase(it);
          return true;
        }
      }
      if (in.cv.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }
  // Counts without removing anything. Unlike `waitSignal`, "" here matches only signals whose
  // member is literally empty.
  std::size_t pending(const std::string& member) {
    std::lock_guard lock(inbox_->mu);
    std::size_t n = 0;
    for (auto& s : inbox_->signals) n += s.member == member;
    return n;
  }

 private:
  // Runs for every message in both directions, but records only incoming signals. It returns `m`
  // unchanged, so GDBus still delivers the message normally. `notify_all` wakes every thread
  // blocked in `waitSignal`.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer data) {
    if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_SIGNAL) {
      handover::Visit visit(data);
      auto& in = **static_cast<std::shared_ptr<Inbox>*>(data);
      auto s = [](const char* p) { return std::string(p ? p : ""); };
      GVariant* body = g_dbus_message_get_body(m);
      std::lock_guard lock(in.mu);
      in.signals.push_back({s(g_dbus_message_get_sender(m)), s(g_dbus_message_get_path(m)),
                                s(g_dbus_message_get_interface(m)), s(g_dbus_message_get_member(m)),
                                body ? bus::Variant::ref(body) : bus::Variant()});
      in.cv.notify_all();
    }
    return m;
  }

  // Shared between the client and the filter's heap box. `mu` guards `signals`, and `cv` is
  // signalled after each push.
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<RawSignal> signals;
  };

  GDBusConnection* conn_ = nullptr;
  guint filter_ = 0;
  // Created during member initialisation, so it already exists when the constructor body copies it
  // into the filter's box.
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

}  // namespace zel::testing
