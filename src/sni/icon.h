// The current icon of a tray item as an image file.
#pragma once

#include <expected>
#include <string>

#include "bus/connection.h"

namespace zel::sni {

// Reads the item's icon properties anew and gives the bytes of a "png" or "ico"
// file; any other format is an error.
std::expected<std::string, std::string> fetchIconData(bus::Connection& conn, const std::string& service,
                                                      const std::string& path, const std::string& format);

}  // namespace zel::sni
