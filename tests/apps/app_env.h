// A running agent on a temporary platform tree, with the stand-in xpra first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"

namespace zel::apps::testing {

using namespace zel::testing;

// Percent-encodes a query value byte by byte.
std::string esc(std::string_view v);

// A copy of the stand-in AppImage in dir that extracts in the given way (its
// "mode=" line), with tail appended after its script.
std::string appImage(const TempDir& dir, const std::string& mode, const std::string& tail = "");

// The level word of the agent's log line holding text ("" when absent).
std::string logLevelOf(const Agent& agent, std::string_view text);

struct AppEnv {
  DBusDaemon bus;  // start-up claims names on it, so each agent has its own
  PlatformTree tree;
  TempDir xpraDir;  // control files and recorded calls of the stand-in xpra
  std::unique_ptr<Agent> agent;

  struct Opts {
    bool xpraOnPath = true;
    std::map<std::string, std::string> env;
  };
  AppEnv() : AppEnv(Opts{}) {}
  explicit AppEnv(Opts o);

  std::string apps(std::string_view rel = "") const {
    return rel.empty() ? tree.apps() : tree.apps() + "/" + std::string(rel);
  }
  std::string url(std::string_view pathAndQuery) const { return agent->url(pathAndQuery); }
  // Kills the agent with SIGKILL and starts a new one on the same trees.
  void restart();

  // Tells the stand-in xpra what to do next: control file name and content.
  void xpraDoes(const std::string& what, const std::string& value) const;
  // Recorded xpra calls in pid order: pid and arguments.
  std::vector<std::pair<int, std::vector<std::string>>> xpraCalls() const;

 private:
  Agent::Options agentOptions_;
};

}  // namespace zel::apps::testing
