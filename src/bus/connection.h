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

// A subscription to every signal the connection receives, in order. It ends when
// destroyed, closed, or when the connection closes; the reader then sees nullopt.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  // Waits for the next signal; nullopt once the subscription has ended.
  std::optional<Signal> next();
  // The same, giving up after timeout (nullopt; closed() tells the two apart).
  std::optional<Signal> next(std::chrono::milliseconds timeout);
  bool closed() const;
  // Signals that did not fit into a full queue.
  std::uint64_t dropped() const;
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
  // Errors are texts (bad path or name, or already exported).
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
  // filter never waits for a reader.
  Subscription subscribe(std::size_t capacity = 0);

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

}  // namespace zel::bus
