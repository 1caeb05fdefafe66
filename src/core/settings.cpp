#include "core/settings.h"

#include <cstdlib>

namespace zel {
namespace {
void read(const char* name, std::string& into) {
  if (const char* v = std::getenv(name); v && *v) into = v;
}
}  // namespace

Settings Settings::fromEnvironment() {
  Settings s;
  read("ZEL_HTTP_ADDR", s.httpAddr);
  read("ZEL_ROOT", s.root);
  read("ZEL_ARGS_DIR", s.argsDir);
  read("ZEL_MACHINE_ID_FILE", s.machineIdFile);
  read("ZEL_WPS_URL", s.wpsUrl);
  read("ZEL_WPS_SHA256", s.wpsSha256);
  // A trailing slash would double up in every derived path.
  while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
  return s;
}

}  // namespace zel
