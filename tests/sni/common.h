// Shared pieces of the tray tests: a private bus per test program, the agent's
// tray side (connection, host, built-in watcher) in this process, a capture of the
// "sni" log, and tray items of "other processes" answered by plain GDBus
// connections.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../bus/rawbus.h"
#include "bus/connection.h"
#include "core/log.h"
#include "sni/host.h"
#include "sni/item.h"
#include "support/harness.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace zel::testing {

using namespace std::chrono_literals;

struct TrayWorld {
  DBusDaemon bus;
  std::shared_ptr<CaptureSink> sniLog = std::make_shared<CaptureSink>();
  TrayWorld() {
    log::init();
    log::sni()->sinks().push_back(sniLog);
    log::sni()->set_level(spdlog::level::debug);
  }
};

inline TrayWorld& world() {
  static TrayWorld w;
  return w;
}

inline std::unique_ptr<bus::Connection> openConn() {
  auto c = bus::Connection::open(world().bus.address());
  if (!c) throw std::runtime_error("open: " + c.error().text());
  return std::move(*c);
}

// The agent's tray side: its shared connection and the host with the built-in watcher.
struct Tray {
  std::unique_ptr<bus::Connection> conn = openConn();
  std::unique_ptr<sni::SNIHost> host;
  Tray() {
    auto h = sni::NewSNIHost(*conn, true);
    if (!h) throw std::runtime_error("NewSNIHost: " + h.error());
    host = std::move(*h);
  }
  ~Tray() {
    host.reset();
    conn.reset();
  }
};

// A cancellation context for the blocking forms, ended by hand.
struct Context {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  void end() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
  api::Cancel cancel() {
    return [this](std::chrono::milliseconds d) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, d, [&] { return ended; });
    };
  }
};

struct RecordedCall {
  std::string sender, path, interface, member;
  bus::Variant args;
};

// A tray item of another process, as a plain GDBus connection: each method call
// to a (path, interface, member) it has an answer for gets that answer and is
// recorded; anything else is left to GDBus, which knows no objects at all.
class FakeItem {
 public:
  explicit FakeItem(const std::string& address = world().bus.address()) : client_(address) {
    // The filter runs on GDBus's worker thread and may still run after it is
    // removed: it gets the shared book, released by GDBus when it is done.
    auto* held = new std::shared_ptr<Book>(book_);
    handover::publish(held);
    filter_ = g_dbus_connection_add_filter(client_.get(), &FakeItem::filter, held, [](gpointer data) {
      handover::receive(data);
      delete static_cast<std::shared_ptr<Book>*>(data);
    });
  }
  ~FakeItem() { g_dbus_connection_remove_filter(client_.get(), filter_); }

  std::string name() const { return client_.name(); }
  RawClient& client() { return client_; }

  // The reply body, in GVariant text form ("(uint32 1, ...)"), or a prepared value.
  void answer(const std::string& path, const std::string& iface, const std::string& member, const std::string& text) {
    answer(path, iface, member, parsed(text));
  }
  void answer(const std::string& path, const std::string& iface, const std::string& member, bus::Variant body) {
    std::lock_guard lock(book_->mu);
    book_->answers[{path, iface, member}] = Answer{std::move(body), ""};
  }
  void refuse(const std::string& path, const std::string& iface, const std::string& member, const std::string& error) {
    std::lock_guard lock(book_->mu);
    book_->answers[{path, iface, member}] = Answer{bus::Variant(), error};
  }
  // An item at path whose GetAll answers these properties (an a{sv} in text form).
  void item(const std::string& path, const std::string& props) {
    answer(path, "org.freedesktop.DBus.Properties", "GetAll", "(" + props + ",)");
    answer(path, "org.kde.StatusNotifierItem", "Activate", "()");
  }
  // A menu at path whose GetLayout answers this body (in text form).
  void menu(const std::string& path, const std::string& reply) {
    answer(path, "com.canonical.dbusmenu", "GetLayout", reply);
    answer(path, "com.canonical.dbusmenu", "Event", "()");
  }
  void menu(const std::string& path, bus::Variant reply) {
    answer(path, "com.canonical.dbusmenu", "GetLayout", std::move(reply));
    answer(path, "com.canonical.dbusmenu", "Event", "()");
  }

  RawReply registerWith(const std::string& arg) {
    return client_.call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                        "RegisterStatusNotifierItem", g_variant_new("(s)", arg.c_str()));
  }
  void emit(const std::string& path, const std::string& iface, const std::string& member,
            GVariant* body = nullptr, const char* destination = nullptr) {
    g_dbus_connection_emit_signal(client_.get(), destination, path.c_str(), iface.c_str(), member.c_str(), body,
                                  nullptr);
  }

  // Waits for a recorded call of member and takes it.
  bool waitCall(const std::string& member, RecordedCall& out, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(book_->mu);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = book_->calls.begin(); it != book_->calls.end(); ++it) {
        if (it->member == member) {
          out = *it;
          book_->calls.erase(it);
          return true;
        }
      }
      if (book_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }
  std::size_t callCount(const std::string& member) {
    std::lock_guard lock(book_->mu);
    std::size_t n = 0;
    for (const auto& c : book_->calls) n += c.member == member;
    return n;
  }

  static bus::Variant parsed(const std::string& text) {
    GError* e = nullptr;
    GVariant* v = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &e);
    if (!v) {
      std::string m = e->message;
      g_error_free(e);
      throw std::runtime_error("bad variant text " + text + ": " + m);
    }
    return bus::Variant::take(v);
  }

 private:
  struct Answer {
    bus::Variant body;
    std::string error;
  };

  static GDBusMessage* filter(GDBusConnection* conn, GDBusMessage* m, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
    handover::Visit visit(data);
    auto& book = **static_cast<std::shared_ptr<Book>*>(data);
    auto s = [](const char* p) { return std::string(p ? p : ""); };
    RecordedCall call{s(g_dbus_message_get_sender(m)), s(g_dbus_message_get_path(m)),
                      s(g_dbus_message_get_interface(m)), s(g_dbus_message_get_member(m)),
                      g_dbus_message_get_body(m) ? bus::Variant::ref(g_dbus_message_get_body(m)) : bus::Variant()};
    std::unique_lock lock(book.mu);
    auto it = book.answers.find({call.path, call.interface, call.member});
    if (it == book.answers.end()) return m;
    GDBusMessage* r = it->second.error.empty()
                          ? g_dbus_message_new_method_reply(m)
                          : g_dbus_message_new_method_error_literal(m, it->second.error.c_str(), "refused");
    if (it->second.error.empty() && it->second.body) g_dbus_message_set_body(r, it->second.body.get());
    book.calls.push_back(std::move(call));
    lock.unlock();
    book.cv.notify_all();
    g_dbus_connection_send_message(conn, r, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(r);
    g_object_unref(m);
    return nullptr;
  }

  // What the filter shares with the test thread.
  struct Book {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::tuple<std::string, std::string, std::string>, Answer> answers;
    std::deque<RecordedCall> calls;
  };

  RawClient client_;
  guint filter_ = 0;
  std::shared_ptr<Book> book_ = std::make_shared<Book>();
};

}  // namespace zel::testing
