// The agent's side of the tray, the SNIEngine of the HTTP layer: it lists items by
// asking the watcher over the bus, makes item proxies, and reports arrivals and
// departures from the watcher's signals, as any bus client would.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "api/sni.h"
#include "bus/connection.h"
#include "sni/watcher.h"

namespace zel::sni {

class SNIHost : public api::SNIEngine {
 public:
  void Events(api::Cancel ctx, const std::function<void(const api::SNIEvent&)>& cb) override;
  std::expected<std::shared_ptr<api::SNIProxy>, std::string> GetProxy(const std::string& name) override;
  std::vector<std::string> ListNames() override;
  std::unique_ptr<api::Feed<api::SNIEvent>> Subscribe() override;

  ~SNIHost() override;

 private:
  friend std::expected<std::unique_ptr<SNIHost>, std::string> NewSNIHost(bus::Connection&, bool);
  explicit SNIHost(bus::Connection& conn)
      : conn(conn), wobj{&conn, kWatcherName, kWatcherPath} {}

  // The connection whose arrival and departure signals count: the watcher's
  // owner. Others could send signals of the same names to the agent.
  std::string watcherOwner();

  bus::Connection& conn;  // outlives the host and every proxy
  const bus::RemoteObject wobj;
  // The built-in watcher, when launched; the host reaches it only through the bus.
  std::shared_ptr<statusNotifierWatcher> watcher;
};

// With launch_builtin_watcher, first sets up the watcher on conn; its error ends
// the making of the host.
std::expected<std::unique_ptr<SNIHost>, std::string> NewSNIHost(bus::Connection& conn, bool launch_builtin_watcher);

}  // namespace zel::sni
