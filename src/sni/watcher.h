// The StatusNotifierWatcher service: owns org.kde.StatusNotifierWatcher on the
// agent's session-bus connection, keeps the registered items as snames, announces
// their arrival and departure, and drops the items of a client that leaves the bus.
#pragma once

#include <expected>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bus/connection.h"

namespace zel::sni {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// The sname of an item: the sender, "@" and the argument when the argument is a
// valid object path; else the sender alone.
std::string formSName(std::string_view sender, std::string_view serviceName);

class statusNotifierWatcher : public std::enable_shared_from_this<statusNotifierWatcher> {
 public:
  // Stops the two tasks and withdraws the exports; the name stays owned until the
  // connection closes.
  ~statusNotifierWatcher();
  statusNotifierWatcher(const statusNotifierWatcher&) = delete;
  statusNotifierWatcher& operator=(const statusNotifierWatcher&) = delete;

  // Methods of org.kde.StatusNotifierWatcher.
  bus::MethodResult RegisterStatusNotifierItem(const bus::MethodCall& c);
  bus::MethodResult IsStatusNotifierItemRegistered(const bus::MethodCall& c);
  bus::MethodResult RegisterStatusNotifierHost(const bus::MethodCall& c);
  // Methods of org.freedesktop.DBus.Properties, answered with the watcher's own errors.
  bus::MethodResult Get(const bus::MethodCall& c);
  bus::MethodResult GetAll(const bus::MethodCall& c);

  // Emits org.kde.StatusNotifierWatcher.<name> with texts; logs the outcome, reports nothing.
  void emitSignal(const std::string& name, const std::vector<std::string>& args);

  // The tables exported at /StatusNotifierWatcher, and the introspection document made from them.
  bus::Interface watcherInterface();
  bus::Interface propertiesInterface();
  std::string introspection();

 private:
  friend std::expected<std::shared_ptr<statusNotifierWatcher>, std::string> newSNIWatcher(bus::Connection&);
  explicit statusNotifierWatcher(bus::Connection& bus) : bus(bus) {}

  void listenNameOwnerChanges();
  void enableDebugLog();
  // Drops every sname of a connection that left the bus.
  void removeOwner(const std::string& departed);
  // A property value, read as a peer's Get or GetAll asks for it; null when unknown.
  bus::Variant property(const std::string& name);
  void withdraw();

  mutable std::shared_mutex mu;  // registeredItems
  bus::Connection& bus;
  const std::string serviceName = kWatcherName;
  std::set<std::string> registeredItems;

  std::vector<std::string> exported;  // interfaces exported at kWatcherPath
  bus::Subscription ownerChanges;
  bus::Subscription busSignals;
  std::thread cleanupTask;
  std::thread debugTask;
};

// Sets the service up on bus, in order: the name, the three exports, the
// StatusNotifierHostRegistered signal, the cleanup and the signal trace.
std::expected<std::shared_ptr<statusNotifierWatcher>, std::string> newSNIWatcher(bus::Connection& bus);

}  // namespace zel::sni
