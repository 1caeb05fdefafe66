// Settings read once from the environment; the defaults are the production values.
#pragma once

#include <string>

namespace zel {

struct Settings {
  std::string httpAddr = "0.0.0.0:8888";       // ZEL_HTTP_ADDR
  std::string root = "/qemapp";                // ZEL_ROOT
  std::string argsDir = "/tmp/felqart";        // ZEL_ARGS_DIR
  std::string machineIdFile = "/etc/machine-id";  // ZEL_MACHINE_ID_FILE
  // ZEL_WPS_URL: the office-suite AppImage on its maker's download server. A
  // container normally points this at its own mirror.
  std::string wpsUrl = "http://wdl1.cache.wps.cn/pwo/felqart/wps/WPS-Office_11.1.0.11723-x86_64.AppImage";
  // ZEL_WPS_SHA256: the digest that download must have; with none set no
  // download is ever run.
  std::string wpsSha256;

  std::string appsRoot() const { return root + "/var/apps"; }
  std::string clientShare() const { return root + "/clientfs"; }
  std::string toolsDir() const { return root + "/pkg/content"; }
  std::string initSocket() const { return root + "/run/qem-init.sock"; }

  static Settings fromEnvironment();
};

}  // namespace zel
