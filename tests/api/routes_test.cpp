// The API document describes exactly the routes that the agent serves: its paths
// against the route table that start-up builds, both ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

#include "agent/run.h"
#include "api/ic.h"
#include "api/sni.h"
#include "support/harness.h"

namespace zel::testing {
namespace {

using ::testing::IsEmpty;

// Engines for building the table; no route runs, so none is ever asked anything.
class IdleIM : public api::IMEngine {
 public:
  // Both lookups answer null. The route table is only built here and never serves a request, so
  // the engines merely have to exist.
  std::shared_ptr<api::InputContext> FocusIC() override { return nullptr; }
  std::shared_ptr<api::InputContext> QueryIC(std::uint32_t) override { return nullptr; }
};

class IdleSNI : public api::SNIEngine {
 public:
  void Events(api::Cancel, const std::function<void(const api::SNIEvent&)>&) override {}
  std::expected<std::shared_ptr<api::SNIProxy>, std::string> GetProxy(const std::string&) override {
    return std::unexpected("no items here");
  }
  std::vector<std::string> ListNames() override { return {}; }
  std::unique_ptr<api::Feed<api::SNIEvent>> Subscribe() override { return nullptr; }
};

// The paths of docs/openapi.yaml, read by the same script that checks replies.
std::set<std::string> documentPaths() {
  // The script prints the document's paths one per line. Its whole output is read first, then
  // split at each newline.
  const std::string cmd = std::string(ZEL_SYSTEM_PYTHON) + " " + ZEL_SOURCE_DIR +
                          "/tests/api/openapi_check.py paths " + ZEL_SOURCE_DIR + "/docs/openapi.yaml";
  std::set<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
  // When popen fails or the script exits nonzero, the result is an empty set, never a partial one.
  if (::pclose(p) != 0) return {};
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
    out.insert(all.substr(at, nl - at));
  return out;
}

// Returns the elements of a that are not in b. std::set_difference needs sorted input, which
// std::set provides. For example, {"/a", "/b"} minus {"/b"} gives {"/a"}.
std::vector<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

TEST(ApiDocument, PathsAreTheRouteTable) {
  PlatformTree tree;
  Settings settings;
  settings.root = tree.root();
  settings.argsDir = tree.argsDir();
  IdleIM im;
  IdleSNI sni;
  // Both engines and the args directory are supplied, so the table built here includes the bridge
  // routes.
  const auto table = agentRoutes(&im, &sni, settings).paths();
  const std::set<std::string> served(table.begin(), table.end());
  const auto documented = documentPaths();
  // An empty document would also fail the first check, but only as a long route list; this
  // assertion states the cause instead.
  ASSERT_FALSE(documented.empty()) << "docs/openapi.yaml could not be read";

  EXPECT_THAT(minus(served, documented), IsEmpty()) << "routes that docs/openapi.yaml does not describe";
  EXPECT_THAT(minus(documented, served), IsEmpty()) << "paths in docs/openapi.yaml that the agent does not serve";
}

TEST(ApiDocument, RouteTableLeavesOutABridgeThatWasNotBuilt) {
  PlatformTree tree;
  Settings settings;
  settings.root = tree.root();
  // Null engines mean neither bridge was built, so no /im/ or /sni/ route may appear, and the
  // remaining paths must still come back sorted.
  const auto table = agentRoutes(nullptr, nullptr, settings).paths();
  EXPECT_FALSE(std::any_of(table.begin(), table.end(), [](const std::string& p) {
    return p.starts_with("/im/") || p.starts_with("/sni/");
  }));
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
}

}  // namespace
}  // namespace zel::testing
