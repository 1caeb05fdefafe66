// The IBus daemon replacement: owns org.freedesktop.IBus on a private session-bus
// connection, points IBus clients at that bus through the address file, and keeps
// the input contexts and the last active one.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/ic.h"
#include "bus/connection.h"
#include "core/settings.h"
#include "ibus/inputcontext.h"

namespace zel::ibus {

inline constexpr const char* kIBusName = "org.freedesktop.IBus";
inline constexpr const char* kIBusPath = "/org/freedesktop/IBus";

class IBusDaemon : public api::IMEngine {
 public:
  // IMEngine
  std::shared_ptr<api::InputContext> FocusIC() override;
  std::shared_ptr<api::InputContext> QueryIC(std::uint32_t xid) override;

  // Logs the signals routed to this connection until it closes. Never fails.
  std::expected<void, std::string> Run();
  // Withdraws the input contexts, removes the address file, releases the name and
  // closes the connection (which ends Run).
  void Cleanup();

  // The root object's methods.
  bus::MethodResult CreateInputContext(const std::string& clientName);
  std::vector<std::string> ListInputContexts();

  // Makes ic the last active input context.
  void updateLastIC(std::shared_ptr<InputContext> ic);

  bus::Connection& connection() { return *conn; }
  const std::string& addressFile() const { return ibusAddressFile; }
  const std::string& address() const { return ibusAddress; }

  ~IBusDaemon() override;

 private:
  friend std::expected<std::unique_ptr<IBusDaemon>, std::string> NewIBusDaemon(const Settings&);
  IBusDaemon() = default;

  std::expected<void, std::string> createDBusConnection();
  std::expected<void, std::string> verifyDBusConnection();
  std::expected<void, std::string> initIBusBusDir();
  std::expected<void, std::string> generateIBusAddressFile();
  std::expected<void, std::string> checkServiceName();
  void cleanupIBusAddressFile();
  std::expected<void, std::string> exportRoot();
  std::shared_ptr<InputContext> getLastIC();

  std::mutex mu;  // icMap and icIDSeq
  std::map<std::string, std::shared_ptr<InputContext>> icMap;
  std::uint32_t icIDSeq = 0;
  std::string ibusAddress;
  long ibusDaemonPID = 0;
  std::string ibusBusDir;
  std::string ibusAddressFile;
  std::string machineID;
  std::string host;
  std::string displayNumber;

  std::shared_mutex lastICMu;
  std::shared_ptr<InputContext> lastIC;

  // Last, so it closes first and waits for running handlers before the rest goes.
  std::unique_ptr<bus::Connection> conn;
};

// Bootstrap: every step in order; the error text of the first that fails.
std::expected<std::unique_ptr<IBusDaemon>, std::string> NewIBusDaemon(const Settings& settings);

// The fixed introspection document of the root object (511 bytes).
extern const std::string kRootIntrospection;

// Steps of the bootstrap that stand on their own.
struct Display {
  std::string host;
  std::string number;
};
Display parseDisplay(const char* display);
std::string addressFileName(const std::string& machineID, const std::string& displayNumber);
// Go's time.Duration text: "1.5ms", "731µs", "2.000001s".
std::string durationText(std::int64_t nanoseconds);

}  // namespace zel::ibus
