// One D-Bus connection with its filter, exported objects and signal subscriptions.
//
// GDBus does the I/O on its worker thread. Our single filter never blocks: it hands
// every incoming signal to every subscribed queue and moves method calls for our
// exported paths onto handler threads, which answer with send_message. Calls to
// paths we do not export, org.freedesktop.DBus.Peer and replies to our own calls
// pass through to GDBus untouched.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bus/object.h"
#include "bus/variant.h"

namespace zel::bus {

// A failed bus operation. name is the D-Bus error name of an error reply ("" for a
// local failure such as a closed connection); message is its text.
struct Error {
  std::string name;
  std::string message;
  // The message, or the name when the reply carried no text.
  std::string text() const { return message.empty() ? name : message; }
};

// One received signal, as every subscriber sees it.
struct Signal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  Variant body;  // a tuple; "()" when the signal has no arguments
};

class SignalQueue;

// Decides, on the GDBus worker thread, whether a subscription keeps a signal. It
// must be quick and must not block.
using SignalFilter = std::function<bool(const Signal&)>;

// A subscription to every signal the connection receives (or those its filter
// keeps), in order. It ends when destroyed, closed, or when the connection closes;
// the reader then sees nullopt. Ending it takes it off the connection before
// anything is released, so no signal is handed to a discarded queue.
//
// It can be read by waiting (next) or without ever blocking (tryNext, with a
// notify function that says when to look).
class Subscription {
 public:
  Subscription();
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  // Waits for the next signal; nullopt once the subscription has ended.
  std::optional<Signal> next();
  // The same, giving up after timeout (nullopt; closed() tells the two apart).
  std::optional<Signal> next(std::chrono::milliseconds timeout);
  // Never waits: the oldest queued signal, or nullopt when none is queued now.
  std::optional<Signal> tryNext();
  // True once the subscription has ended and every queued signal has been read.
  bool closed() const;
  // Signals that did not fit into a full queue.
  std::uint64_t dropped() const;

  // Sets the function that runs each time a signal is queued and once when the
  // subscription ends by itself (the connection closed). It runs on the thread
  // that queued the signal (GDBus's worker thread) or ended the subscription, one
  // call at a time, so it must be quick and never block. It may call tryNext and
  // closed, and set another notify function; it must not subscribe, nor close or
  // destroy any subscription. When signals are already queued, or the subscription
  // has ended, it also runs once right away, on the caller's thread. Once
  // setNotify (with another function or none), close or the destructor has
  // returned, the old function is not running and never runs again; so do not
  // call them while holding a lock that the function takes.
  void setNotify(std::function<void()> notify);

  // Adds a match rule to the bus for as long as the subscription lasts: when it
  // ends, the rule is removed again (sent without waiting for the answer).
  std::expected<void, Error> addMatch(const std::string& rule);

  void close();

 private:
  friend class Connection;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Connection {
 public:
  // The session bus address: DBUS_SESSION_BUS_ADDRESS, else the standard places
  // (the user's runtime directory, then autolaunch).
  static std::expected<std::string, Error> sessionAddress();
  // A new private connection to the message bus at address, registered with Hello.
  static std::expected<std::unique_ptr<Connection>, Error> open(const std::string& address);

  ~Connection();  // closes, then waits for running handlers
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  GDBusConnection* raw() const;
  std::string uniqueName() const;

  // Exporting. Each kind is exported and withdrawn on its own, by interface name.
  // Errors are texts (bad path or name, or already exported). An Interface table
  // named org.freedesktop.DBus.Properties serves that interface by its own
  // handlers, for objects whose answers (errors included) are their own.
  std::expected<void, std::string> exportInterface(const std::string& path, Interface iface);
  // Serves org.freedesktop.DBus.Properties at path over props.
  std::expected<void, std::string> exportProperties(const std::string& path,
                                                    std::shared_ptr<PropertySet> props);
  // Serves org.freedesktop.DBus.Introspectable at path with this document, byte for byte.
  std::expected<void, std::string> exportIntrospection(const std::string& path, std::string xml);
  // Withdraws one interface (any of the three kinds) from path; false when absent.
  bool unexport(const std::string& path, const std::string& interface);

  // Signals. body must be a tuple (or null for none); destination "" broadcasts.
  std::expected<void, Error> emit(const std::string& path, const std::string& interface,
                                  const std::string& member, const Variant& body,
                                  const std::string& destination = "");
  // capacity 0: unbounded. A full queue drops the newest signal (counted), so the
  // filter never waits for a reader. A filter, when given, picks the signals kept.
  Subscription subscribe(std::size_t capacity = 0, SignalFilter filter = {});

  // A synchronous call; never from the GDBus worker thread. args is a tuple or null;
  // replyType ("(s)") is checked when given. timeoutMs -1 is the bus default.
  std::expected<Variant, Error> call(const std::string& destination, const std::string& path,
                                     const std::string& interface, const std::string& member,
                                     const Variant& args, const std::string& replyType = "",
                                     int timeoutMs = -1);

  // Plain calls to org.freedesktop.DBus, raw reply codes included.
  std::expected<std::uint32_t, Error> requestName(const std::string& name, std::uint32_t flags);
  std::expected<std::uint32_t, Error> releaseName(const std::string& name);
  std::expected<std::string, Error> getNameOwner(const std::string& name);
  std::expected<std::string, Error> getId();
  std::expected<void, Error> addMatch(const std::string& rule);
  std::expected<void, Error> removeMatch(const std::string& rule);

  // Closes the connection; subscriptions end. Idempotent.
  void close();
  bool closed() const;

  struct State;

 private:
  explicit Connection(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// An object of another peer: a bus name and a path, reached over a connection
// that must outlive it. An empty or malformed name or path fails every call.
struct RemoteObject {
  Connection* conn = nullptr;
  std::string name;
  std::string path;

  std::expected<Variant, Error> call(const std::string& interface, const std::string& member,
                                     const Variant& args, const std::string& replyType = "",
                                     int timeoutMs = -1) const;
  // org.freedesktop.DBus.Properties.Get: the value, taken out of its variant.
  std::expected<Variant, Error> getProperty(const std::string& interface, const std::string& property) const;
  // org.freedesktop.DBus.Properties.GetAll: the a{sv}; any other reply is an error.
  std::expected<Variant, Error> getAllProperties(const std::string& interface) const;
};

}  // namespace zel::bus
