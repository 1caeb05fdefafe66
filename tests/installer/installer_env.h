// The stand-in download server and an agent pointed at it, on a temporary platform tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/harness.h"

namespace zel::installer::testing {

using namespace zel::testing;
using nlohmann::json;
using std::chrono::seconds;

// tests/fixtures/installer/download_server.py, run for one test.
class DownloadServer {
 public:
  DownloadServer();
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  // What the next request gets: good, nolength, chunked, 404, cut, stall, redirect:N.
  void mode(const std::string& m) const;
  void payload(const std::string& bytes) const;
  // Lets a stalled reply send the rest of its body.
  void release() const;

  std::string url(std::string_view path = "/pwo/felqart/wps/WPS-Office_11.1.0.11723-x86_64.AppImage") const;
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string events() const;
  int count(std::string_view line) const;  // events lines starting with line
  bool waitForEvent(std::string_view text, std::chrono::milliseconds timeout = seconds(30)) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A stand-in AppImage (tests/fixtures/apps/appimage.sh) that extracts in the given
// way, notes every run in the file named by WPS_STANDIN_RAN, and carries padding
// so that its download takes several blocks. extra goes in before the tree is done.
std::string standInAppImage(const std::string& mode, const std::string& extra = "");

std::string sha256(const std::string& bytes);

// Names in dir that start with the agent's work prefix.
std::set<std::string> workEntries(const std::string& dir);

unsigned modeOf(const std::string& path);
std::string linkText(const std::string& path);

inline constexpr std::string_view kLaunchScript = "#!/bin/sh\n# platform launcher\nexec \"$(dirname \"$0\")/AppRun\" \"$@\"\n";

struct InstallerEnv {
  struct Opts {
    std::string image = standInAppImage("good");  // what the server serves
    std::string digest = "of-image";              // ZEL_WPS_SHA256; "" = unset
    std::string mode = "good";
    bool launchScript = true;
    std::map<std::string, std::string> env;  // more agent settings
  };

  DBusDaemon bus;
  PlatformTree tree;
  DownloadServer server;
  TempDir scratch;
  std::string image;
  std::unique_ptr<Agent> agent;
  std::map<std::string, std::string> agentEnv;

  InstallerEnv() : InstallerEnv(Opts{}) {}
  explicit InstallerEnv(Opts o);

  // Kills any running agent and starts a new one on the same tree.
  void startAgent();

  std::string apps(std::string_view rel = "") const {
    return rel.empty() ? tree.apps() : tree.apps() + "/" + std::string(rel);
  }
  std::string url(std::string_view pathAndQuery) const { return agent->url(pathAndQuery); }
  std::string launchScriptPath() const { return tree.root() + "/pkg/content/launch_wps.sh"; }
  std::string ranFile() const { return scratch / "ran"; }
  int runs() const;  // how often the stand-in AppImage ran
  int logCount(std::string_view text) const;  // occurrences in the agent's log

  json status() const;
  json start() const;
  // Polls the status until pred holds; the last status read (pred false on time-out).
  json waitStatus(const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = seconds(60)) const;
  // Starts an attempt (the suite must not be installed) and waits until it has ended.
  json runAttempt() const;
  json finished() const;  // waits until no attempt is running
};

}  // namespace zel::installer::testing
