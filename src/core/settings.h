// Settings read once from the environment; the defaults are the production values.
#pragma once

#include <string>

namespace zel {

struct Settings {
  std::string httpAddr = "0.0.0.0:8888";       // ZEL_HTTP_ADDR
  std::string root = "/qemapp";                // ZEL_ROOT
  std::string argsDir = "/tmp/felqart";        // ZEL_ARGS_DIR
  std::string machineIdFile = "/etc/machine-id";  // ZEL_MACHINE_ID_FILE
  std::string wpsUrl;                          // ZEL_WPS_URL
  std::string wpsSha256;                       // ZEL_WPS_SHA256

  std::string appsRoot() const { return root + "/var/apps"; }
  std::string clientShare() const { return root + "/clientfs"; }
  std::string toolsDir() const { return root + "/pkg/content"; }
  std::string initSocket() const { return root + "/run/qem-init.sock"; }

  static Settings fromEnvironment();
};

}  // namespace zel
