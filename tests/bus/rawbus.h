// A plain GDBus client connection for tests: independent of the bus layer under
// test, it sends raw messages and records every signal it receives.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/variant.h"

namespace zel::testing {

struct RawSignal {
  std::string sender, path, interface, member;
  bus::Variant body;
};

struct RawReply {
  bus::Variant body;       // the reply body, null when there is none
  std::string error;       // error name, "" on success
  bool errorHasBody = false;
  std::string errorText;   // first string of an error body
  bool ok() const { return error.empty(); }
};

class RawClient {
 public:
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
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    filter_ = g_dbus_connection_add_filter(conn_, &RawClient::filter, this, nullptr);
  }
  ~RawClient() {
    g_dbus_connection_remove_filter(conn_, filter_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  GDBusConnection* get() const { return conn_; }
  std::string name() const { return g_dbus_connection_get_unique_name(conn_); }

  // A method call; args may be a floating tuple or null.
  RawReply call(const std::string& dest, const std::string& path, const std::string& iface,
                const std::string& member, GVariant* args = nullptr, int timeoutMs = 10000) {
    GDBusMessage* m = g_dbus_message_new_method_call(dest.c_str(), path.c_str(),
                                                     iface.empty() ? nullptr : iface.c_str(), member.c_str());
    if (args) g_dbus_message_set_body(m, args);
    GError* e = nullptr;
    GDBusMessage* r = g_dbus_connection_send_message_with_reply_sync(
        conn_, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeoutMs, nullptr, nullptr, &e);
    g_object_unref(m);
    RawReply out;
    if (!r) {
      out.error = "local";
      out.errorText = e->message;
      g_error_free(e);
      return out;
    }
    GVariant* body = g_dbus_message_get_body(r);
    if (g_dbus_message_get_message_type(r) == G_DBUS_MESSAGE_TYPE_ERROR) {
      out.error = g_dbus_message_get_error_name(r);
      out.errorHasBody = body != nullptr;
      if (body && g_variant_n_children(body) > 0) {
        GVariant* first = g_variant_get_child_value(body, 0);
        if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) out.errorText = g_variant_get_string(first, nullptr);
        g_variant_unref(first);
      }
    } else if (body) {
      out.body = bus::Variant::ref(body);
    }
    g_object_unref(r);
    return out;
  }

  void addMatch(const std::string& rule) {
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                  g_variant_new("(s)", rule.c_str()));
    if (!r.ok()) throw std::runtime_error("AddMatch: " + r.errorText);
  }

  // Waits for the next recorded signal that has this member ("" for any).
  bool waitSignal(RawSignal& out, const std::string& member = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = signals_.begin(); it != signals_.end(); ++it) {
        if (member.empty() || it->member == member) {
          out = *it;
          signals_.erase(it);
          return true;
        }
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }
  std::size_t pending(const std::string& member) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto& s : signals_) n += s.member == member;
    return n;
  }

 private:
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer data) {
    if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_SIGNAL) {
      auto* self = static_cast<RawClient*>(data);
      auto s = [](const char* p) { return std::string(p ? p : ""); };
      GVariant* body = g_dbus_message_get_body(m);
      std::lock_guard lock(self->mu_);
      self->signals_.push_back({s(g_dbus_message_get_sender(m)), s(g_dbus_message_get_path(m)),
                                s(g_dbus_message_get_interface(m)), s(g_dbus_message_get_member(m)),
                                body ? bus::Variant::ref(body) : bus::Variant()});
      self->cv_.notify_all();
    }
    return m;
  }

  GDBusConnection* conn_ = nullptr;
  guint filter_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RawSignal> signals_;
};

}  // namespace zel::testing
