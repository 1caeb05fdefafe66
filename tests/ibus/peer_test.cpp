// The real IBus client library (libibus through Debian's python3-gi) against the
// running agent: it finds the agent through the address file, creates and uses an
// input context, and receives exactly what /im/commit sends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common.h"
#include "piped_child.h"

namespace zel::testing {
namespace {

// The python client with its stdout on a pipe.
std::unique_ptr<PipedChild> pyClient(const std::string& home, std::vector<std::string> args) {
  std::vector<std::string> argv = {ZEL_SYSTEM_PYTHON, std::string(ZEL_FIXTURES) + "/ibus/ibus_client.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<PipedChild>(argv, std::vector<std::string>{"HOME=" + home, "DISPLAY=:0", "PATH=/usr/bin:/bin"});
}

TEST(RealIBusClient, CommitsReachTheApplication) {
  if (!exists(ZEL_SYSTEM_PYTHON)) GTEST_SKIP() << "Debian's python3 is not installed: cannot run the IBus client";
  DBusDaemon bus;
  PlatformTree tree;
  writeFile(tree.machineIdFile(), clientMachineId());
  Agent agent(Agent::Options{.tree = &tree,
                             .busAddress = bus.address(),
                             .env = {{"SPDLOG_LEVEL", "debug"}, {"DISPLAY", ":0"}},
                             .pathPrefix = "",
                             .waitReady = true});

  const std::vector<std::pair<std::string, std::string>> commits = {
      {"a+b%20c", "a b c"},
      {"%26%2B", "&+"},
      {"%E4%BD%A0%E5%A5%BD%20%C3%BCber", "你好 über"},
  };
  auto client = pyClient(tree.home(), {std::to_string(commits.size()), "-5", "10", "2", "20"});
  auto& py = *client;
  std::string out = py.waitFor("READY");
  if (out.find("NOBINDINGS") != std::string::npos)
    GTEST_SKIP() << "python3-gi or gir1.2-ibus-1.0 is not installed: " << out;
  ASSERT_NE(out.find("READY /org/freedesktop/IBus/InputContext/1"), std::string::npos) << out << "\n" << agent.log();
  EXPECT_NE(out.find("KEY false"), std::string::npos) << out;

  // The client's focus and cursor reached the agent.
  const std::string log = agent.log();
  EXPECT_NE(log.find("InputContext created: /org/freedesktop/IBus/InputContext/1 (client: zel-test-client)"),
            std::string::npos);
  EXPECT_NE(log.find("IC /org/freedesktop/IBus/InputContext/1: FocusIn called"), std::string::npos);
  EXPECT_NE(log.find("SetCursorLocation (x=-5, y=10, width=2, height=20)"), std::string::npos) << log;

  for (const auto& [query, text] : commits) {
    auto r = get(agent.url("/im/commit?text=" + query));
    ASSERT_EQ(r.status, 200);
    out = py.waitFor("COMMIT " + hex(text) + "\n");
    EXPECT_NE(out.find("COMMIT " + hex(text) + "\n"), std::string::npos) << text << "\n" << out;
  }
  for (int i = 0; i < 200 && !py.exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(py.status(), 0) << out;
}

}  // namespace
}  // namespace zel::testing
