// The agent's proxy for one tray item of another process: its properties and
// menu read once at creation, activation and menu clicks forwarded, its signals
// followed on request.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "api/sni.h"
#include "bus/connection.h"
#include "sni/menu.h"

namespace zel::sni {

inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kDefaultItemPath = "/StatusNotifierItem";

// An sname taken apart: the service before the first "@", the path between the
// first and a second "@" (or the default item path when there is no "@").
struct SName {
  std::string service;
  std::string path;
};
SName parseSName(std::string_view sname);

class RemoteSNI : public api::SNIProxy {
 public:
  void Active() override;
  std::expected<std::string, std::string> IconData(const std::string& format) override;
  void MenuClicked(std::int32_t id) override;
  std::optional<std::vector<api::DBusEntry>> MenuLayout() override;
  std::shared_ptr<api::TextQueue> Signal(api::Cancel ctx) override;
  std::string Title() override;
  std::unique_ptr<api::Feed<std::string>> Watch() override;

  // Fixed at creation. The connection outlives every proxy.
  bus::Connection& dconn;
  const std::string serviceName;
  const std::string itemPath;
  const std::string menuService;
  const std::string menuPath;
  const std::string title;
  const remoteDBusMenu menu;

  RemoteSNI(bus::Connection& dconn, std::string serviceName, std::string itemPath, std::string menuService,
            std::string menuPath, std::string title, remoteDBusMenu menu);
};

// Reads the item's properties and its menu; an error when either cannot be read.
std::expected<std::shared_ptr<RemoteSNI>, std::string> CreateRemoteSNI(bus::Connection& conn, const std::string& sname);

}  // namespace zel::sni
