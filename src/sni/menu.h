// An item's dbusmenu layout, read once: com.canonical.dbusmenu.GetLayout(0, -1, [])
// and the parse of its reply into flat entries.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "api/sni.h"
#include "bus/connection.h"

namespace zel::sni {

inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

struct remoteDBusMenu {
  std::int32_t rootID = 0;
  std::uint32_t revision = 0;
  std::map<std::int32_t, api::DBusEntry> entries;  // every parsed node, the root included
};

// Calls GetLayout on the menu object and parses the reply.
std::expected<remoteDBusMenu, std::string> fetchDBusMenu(bus::Connection& conn, const std::string& service,
                                                         const std::string& path);

// The parse of a GetLayout reply body: a revision (u) and one layout node.
std::expected<remoteDBusMenu, std::string> parseDBusMenuLayout(const bus::Variant& reply);

// A node's children as a list of values: the values of an av, or the elements of
// any other list; an error for anything else.
std::expected<std::vector<bus::Variant>, std::string> getMenuChildrenFromVariant(const bus::Variant& v);

// Parses children depth first, in list order, into entries; a later node with an
// id already present replaces it. Malformed nodes are skipped or defaulted, and logged.
void parseDBusMenuChildren(const std::vector<bus::Variant>& children, std::map<std::int32_t, api::DBusEntry>& entries,
                           std::int32_t parentID, int level);

}  // namespace zel::sni
