#include "sni/icon.h"

namespace zel::sni {

std::expected<std::string, std::string> fetchIconData(bus::Connection&, const std::string&, const std::string&,
                                                      const std::string& format) {
  return std::unexpected("icon data is not implemented yet (format " + format + ")");
}

}  // namespace zel::sni
