// A running agent on a temporary platform tree, with the stand-in xpra first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"

namespace zel::apps::testing {

using namespace zel::testing;

// Percent-encodes a query value byte by byte.
std::string esc(std::string_view v);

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

  // Tells the stand-in xpra what to do next: control file name and content.
  void xpraDoes(const std::string& what, const std::string& value) const;
  // Recorded xpra calls in pid order: pid and arguments.
  std::vector<std::pair<int, std::vector<std::string>>> xpraCalls() const;
};

}  // namespace zel::apps::testing
