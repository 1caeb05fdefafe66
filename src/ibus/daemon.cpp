// The daemon at run time: the root object's methods, the last active input
// context, the signal loop and the teardown.
#include "ibus/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/quote.h"

namespace zel::ibus {

IBusDaemon::~IBusDaemon() = default;

bus::MethodResult IBusDaemon::CreateInputContext(const std::string& clientName) {
  // mu is held for the whole creation, so icIDSeq and icMap stay consistent between concurrent
  // callers.
  std::lock_guard lock(mu);
  ZLOG(ibus, debug, "Creating InputContext for client: {}", clientName);
  // The sequence is bumped before any check, so a failed creation still uses up its number and
  // paths never repeat: the prefix followed by 1, 2, 3 and so on.
  ++icIDSeq;
  const std::string path = fmt::format("{}{}", kInputContextPathPrefix, icIDSeq);
  auto failed = [](std::string text) { return std::unexpected(bus::MethodError::failed(std::move(text))); };
  if (!g_variant_is_object_path(path.c_str())) {
    const std::string text = "invalid IC path: " + path;
    ZLOG(ibus, error, "{}", text);
    return failed(text);
  }

  auto ic = std::make_shared<InputContext>(path, clientName, *this);
  auto props = ic->makeProperties();
  // Exports run properties, interface, introspection; each failure unexports what came before it,
  // so no path is left half exported.
  if (auto r = conn->exportProperties(path, props); !r) {
    ZLOG(ibus, error, "Export InputContext properties failed: {}", r.error());
    return failed("export properties: " + r.error());
  }
  auto table = ic->methodTable();
  const std::string xml = ic->introspection(table);
  if (auto r = conn->exportInterface(path, std::move(table)); !r) {
    ZLOG(ibus, error, "Export InputContext failed: {}", r.error());
    conn->unexport(path, "org.freedesktop.DBus.Properties");
    return failed("export InputContext: " + r.error());
  }
  if (auto r = conn->exportIntrospection(path, xml); !r) {
    ZLOG(ibus, error, "Export InputContext Introspectable failed: {}", r.error());
    conn->unexport(path, kInputContextInterface);
    conn->unexport(path, "org.freedesktop.DBus.Properties");
    return failed("export Introspectable: " + r.error());
  }
  // The context is stored and announced only after all three exports have succeeded.
  icMap[path] = ic;
  ZLOG(ibus, info, "InputContext created: {} (client: {})", path, clientName);
  conn->emit(kIBusPath, kIBusName, "InputContextCreated", bus::tuple({bus::objectPath(path)}));
  return bus::tuple({bus::objectPath(path)});
}

std::vector<std::string> IBusDaemon::ListInputContexts() {
  ZLOG(ibus, debug, "ListInputContexts called");
  std::lock_guard lock(mu);
  std::vector<std::string> paths;
  paths.reserve(icMap.size());
  for (const auto& [path, ic] : icMap) paths.push_back(path);
  ZLOG(ibus, info, "ListInputContexts returned {} paths: {}", paths.size(), listText(paths));
  return paths;
}

// Writers take lastICMu exclusively, and getLastIC readers share it.
void IBusDaemon::updateLastIC(std::shared_ptr<InputContext> ic) {
  std::unique_lock lock(lastICMu);
  lastIC = std::move(ic);
}

std::shared_ptr<InputContext> IBusDaemon::getLastIC() {
  std::shared_lock lock(lastICMu);
  return lastIC;
}

std::shared_ptr<api::InputContext> IBusDaemon::FocusIC() {
  auto last = getLastIC();
  if (!last) return nullptr;
  bool present;
  {
    std::lock_guard lock(mu);
    auto it = icMap.find(last->path());
    // Both path and object must match, so a context that Cleanup removed is not reported as
    // focused.
    present = it != icMap.end() && it->second == last;
  }
  if (present) return std::make_shared<IC>(last);
  // Only after teardown: forget it, unless another context became active meanwhile.
  std::unique_lock lock(lastICMu);
  // Compared again under the exclusive lock, so a context made active in between is kept.
  if (lastIC == last) lastIC.reset();
  return nullptr;
}

std::shared_ptr<api::InputContext> IBusDaemon::QueryIC(std::uint32_t) {
  // IBus keeps no window ids; callers fall back to FocusIC.
  return nullptr;
}

std::expected<void, std::string> IBusDaemon::Run() {
  ZLOG(ibus, info, "=== Daemon Main Loop Started ===");
  // Readers of this queue only log, so a small room is enough; the filter drops
  // rather than waits when it is full.
  auto signals = conn->subscribe(1024);
  // Runs until the subscription yields nothing more; each signal is only logged.
  while (auto s = signals.next()) {
    ZLOG(ibus, debug, "Received D-Bus signal: name={}.{}, path={}, sender={}", s->interface, s->member, s->path,
         s->sender);
  }
  return {};
}

void IBusDaemon::cleanupIBusAddressFile() {
  ZLOG(ibus, info, "Cleaning up address file: {}", ibusAddressFile);
  if (ibusAddressFile.empty()) return;
  struct stat st{};
  // lstat is used, so a symlink at that path is removed itself rather than its target.
  if (::lstat(ibusAddressFile.c_str(), &st) != 0) {
    ZLOG(ibus, debug, "Address file does not exist");
    return;
  }
  if (::unlink(ibusAddressFile.c_str()) != 0) {
    ZLOG(ibus, error, "Failed to remove address file: {}", pathError("remove", ibusAddressFile, errno));
    return;
  }
  ZLOG(ibus, info, "Address file cleaned up");
}

void IBusDaemon::Cleanup() {
  ZLOG(ibus, info, "=== Starting Daemon Cleanup ===");
  // mu is held throughout, so no context can be created while the objects are unexported and the
  // connection is closed.
  std::lock_guard lock(mu);
  for (auto it = icMap.begin(); it != icMap.end();) {
    const std::string& path = it->first;
    ZLOG(ibus, debug, "Unexporting IC: {}", path);
    // Each context's three interfaces are unexported before its map entry is erased.
    conn->unexport(path, "org.freedesktop.DBus.Properties");
    conn->unexport(path, "org.freedesktop.DBus.Introspectable");
    conn->unexport(path, kInputContextInterface);
    it = icMap.erase(it);
  }
  cleanupIBusAddressFile();
  // conn may be null here if no connection was ever made.
  if (conn) {
    ZLOG(ibus, info, "Releasing service names");
    if (auto r = conn->releaseName(kIBusName); !r)
      ZLOG(ibus, error, "Failed to release {}: {}", kIBusName, r.error().text());
    ZLOG(ibus, info, "Closing D-Bus connection");
    conn->close();
  }
  ZLOG(ibus, info, "=== Daemon Cleanup Completed ===");
}

}  // namespace zel::ibus
