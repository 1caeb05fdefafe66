// Bootstrap and teardown of the real agent binary: the address file, the pkill
// outcomes, every start-up failure, and the teardown when the server returns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common.h"
#include "core/process.h"

namespace zel::testing {
namespace {

namespace fs = std::filesystem;
const std::string kMachineId = "0123456789abcdef0123456789abcdef";  // what PlatformTree writes

// std::map::emplace keeps a key that is already there, so the caller's env wins and these entries
// are only defaults. Passing {"DISPLAY", ""} therefore leaves DISPLAY empty. The tests that expect
// the agent to exit turn waitReady off.
Agent::Options agentOptions(const PlatformTree& tree, const std::string& bus,
                            std::map<std::string, std::string> env = {}) {
  env.emplace("SPDLOG_LEVEL", "debug");
  env.emplace("DISPLAY", ":0");
  env.emplace("IBUS_ADDRESS", "");
  env.emplace("XDG_CONFIG_HOME", "");
  return Agent::Options{.tree = &tree, .busAddress = bus, .env = std::move(env), .pathPrefix = "", .waitReady = true};
}

// The directory below the tree's home where the address files are written.
std::string busDir(const PlatformTree& tree) { return tree.home() + "/.config/ibus/bus"; }

// Returns the permission bits, including setuid, setgid and sticky. It returns 0 when stat fails,
// so a missing path never matches a real mode.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(AgentBootstrap, AddressFileNamedAfterMachineAndDisplay) {
  DBusDaemon bus;
  struct Case {
    std::string display;  // "" = unset
    std::string suffix;
  } cases[] = {{":0", "-unix-0"}, {":1.0", "-unix-1"}, {"localhost:10.0", "-unix-10"}, {"0", "-unix-0"}, {"", "-unix-0"}};
  for (const auto& c : cases) {
    PlatformTree tree;
    Agent agent(agentOptions(tree, bus.address(), {{"DISPLAY", c.display}}));
    const std::string file = busDir(tree) + "/" + kMachineId + c.suffix;
    ASSERT_TRUE(exists(file)) << c.display << "\n" << agent.log();
    // The file holds the bus address and the agent's own pid, one per line. The file has mode 0600
    // and its directory 0700.
    EXPECT_EQ(readFile(file),
              "IBUS_ADDRESS=" + bus.address() + "\nIBUS_DAEMON_PID=" + std::to_string(agent.pid()) + "\n");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(busDir(tree)), 0700u);
    // The bus directory is not empty.
    EXPECT_EQ(fs::directory_iterator(busDir(tree)) == fs::directory_iterator(), false);
    if (c.display.empty()) {
      EXPECT_NE(agent.log().find("DISPLAY is empty, using default: host=unix, displayNumber=0"), std::string::npos);
    }
  }
}

TEST(AgentBootstrap, PkillOutcomes) {
  DBusDaemon bus;
  struct Case {
    std::string result;
    int exit;  // -1 = keeps running
    std::string line;
    std::string outcome = "Daemon startup failed: ";
  } cases[] = {
      {"0", -1, "Existing ibus-daemon stopped: stand-in: pretended to stop ibus-daemon\n"},
      {"1", -1, "No existing ibus-daemon process"},
      {"3", 1, "Step 1: Stop existing ibus-daemon failed: pkill failed: exit status 3, output: stand-in: exit 3\n"},
      {"signal", 1, "Step 1: Stop existing ibus-daemon failed: pkill failed: signal: killed, output: stand-in: dying\n"},
  };
  for (const auto& c : cases) {
    PlatformTree tree;
    auto opts = agentOptions(tree, bus.address(),
                             {{"PKILL_STANDIN_RESULT", c.result}, {"PKILL_STANDIN_LOG", tree.tmp() + "/pkill.args"}});
    opts.waitReady = c.exit < 0;
    Agent agent(opts);
    if (c.exit >= 0) {
      EXPECT_EQ(agent.waitExit(), c.exit) << c.result;
      EXPECT_NE(agent.log().find("Daemon startup failed: pkill failed: "), std::string::npos) << agent.log();
      EXPECT_FALSE(exists(busDir(tree))) << "no later step ran";
    }
    EXPECT_NE(agent.log().find(c.line), std::string::npos) << c.result << "\n" << agent.log();
    // Every case runs pkill with exactly "-f ibus-daemon".
    EXPECT_EQ(readFile(tree.tmp() + "/pkill.args"), "-f ibus-daemon\n");
  }
}

TEST(AgentBootstrap, EveryFailingStepEndsTheProcessWithStatusOne) {
  DBusDaemon bus;
  PlatformTree scratch;
  writeFile(scratch / "a-file", "x");
  const std::string emptyDir = scratch / "nothing-here";
  fs::create_directories(emptyDir);

  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string busAddress;
    std::string line;
    std::string outcome = "Daemon startup failed: ";
  } cases[] = {
      {"no pkill on PATH", {{"PATH", emptyDir}}, bus.address(),
       "Step 1: Stop existing ibus-daemon failed: pkill failed: exec: \"pkill\": executable file not found in $PATH, output: "},
      {"no machine id", {{"ZEL_MACHINE_ID_FILE", scratch / "missing"}}, bus.address(),
       "Step 2: Get machine-id failed: read machine-id: open " + (scratch / "missing") + ": no such file or directory"},
      // The tray side connects first, so without a bus start-up ends there.
      {"no bus", {}, "unix:path=" + (scratch / "no-bus"), "Session bus connection failed: ",
       "Session bus connection failed: "},
      {"no HOME", {{"HOME", ""}}, bus.address(), "Step 5: Init bus dir failed: get home dir: $HOME is not defined"},
      {"HOME under a file", {{"HOME", scratch / "a-file/home"}}, bus.address(),
       "Step 5: Init bus dir failed: create bus dir " + (scratch / "a-file/home/.config/ibus/bus") + ": mkdir " +
           (scratch / "a-file") + ": not a directory"},
  };
  for (auto& c : cases) {
    PlatformTree tree;
    auto opts = agentOptions(tree, c.busAddress, c.env);
    opts.waitReady = false;
    Agent agent(opts);
    EXPECT_EQ(agent.waitExit(), 1) << c.what;
    const std::string log = agent.log();
    EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find(c.outcome), std::string::npos) << c.what;
    EXPECT_EQ(log.find("Cleanup"), std::string::npos) << "no teardown after a failed start: " << c.what;
  }
}

TEST(AgentBootstrap, HomeFailureComesAfterTheConnectionWasOpened) {
  DBusDaemon bus;
  PlatformTree tree;
  auto opts = agentOptions(tree, bus.address(), {{"HOME", ""}});
  opts.waitReady = false;
  Agent agent(opts);
  EXPECT_EQ(agent.waitExit(), 1);
  const std::string log = agent.log();
  // An empty HOME fails step 5 only after the bus connection was verified, and the order of the
  // two log lines shows this.
  EXPECT_LT(log.find("D-Bus connection verified. Bus ID: "), log.find("Step 5: Init bus dir failed"));
}

TEST(AgentBootstrap, AddressFileThatCannotBeWritten) {
  DBusDaemon bus;
  PlatformTree tree;
  const std::string file = busDir(tree) + "/" + kMachineId + "-unix-0";
  // With a directory in the file's place, step 6 cannot open the file and the agent exits with
  // status 1.
  fs::create_directories(file);  // a directory where the file should go
  auto opts = agentOptions(tree, bus.address());
  opts.waitReady = false;
  Agent agent(opts);
  EXPECT_EQ(agent.waitExit(), 1);
  EXPECT_NE(agent.log().find("Step 6: Generate address file failed: write address file: open " + file +
                             ": is a directory"),
            std::string::npos)
      << agent.log();
}

TEST(AgentBootstrap, NameHeldByAnotherConnection) {
  DBusDaemon bus;
  // The holder takes org.freedesktop.IBus first, so the agent's own request fails. The log names
  // the holder's unique name and reports code 3 as a registration failure, not as a failed step.
  RawClient holder(bus.address());
  auto r = holder.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       g_variant_new("(su)", "org.freedesktop.IBus", 4u));
  ASSERT_TRUE(r.ok());
  PlatformTree tree;
  auto opts = agentOptions(tree, bus.address());
  opts.waitReady = false;
  Agent agent(opts);
  EXPECT_EQ(agent.waitExit(), 1);
  const std::string log = agent.log();
  EXPECT_NE(log.find("Service name org.freedesktop.IBus is occupied by: " + holder.name()), std::string::npos) << log;
  EXPECT_NE(log.find("Daemon startup failed: service name registration failed (code: 3)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Step 10: RequestName failed"), std::string::npos);
  // Whatever earlier steps did stays: the address file is left behind.
  EXPECT_TRUE(exists(busDir(tree) + "/" + kMachineId + "-unix-0"));
}

TEST(AgentBootstrap, EarlierAddressFileIsOverwrittenAndKeepsItsMode) {
  DBusDaemon bus;
  PlatformTree tree;
  const std::string file = busDir(tree) + "/" + kMachineId + "-unix-0";
  // A stale 500-byte file with mode 0640 is prepared first. Afterwards it holds only the two new
  // lines, so no tail of the old content remains, and the mode stays 0640 rather than the 0600 a
  // new file gets.
  writeFile(file, std::string(500, '#') + "\nIBUS_ADDRESS=stale\n", 0640);
  Agent agent(agentOptions(tree, bus.address()));
  EXPECT_EQ(readFile(file), "IBUS_ADDRESS=" + bus.address() + "\nIBUS_DAEMON_PID=" + std::to_string(agent.pid()) + "\n");
  EXPECT_EQ(modeOf(file), 0640u);
}

TEST(AgentBootstrap, SessionBusFoundWithoutTheVariable) {
  PlatformTree tree;
  // No bus address is passed and DBUS_SESSION_BUS_ADDRESS is empty, so the agent must find the
  // socket at XDG_RUNTIME_DIR/bus.
  const std::string runtime = tree / "runtime";
  fs::create_directories(runtime);
  const std::string address = "unix:path=" + runtime + "/bus";
  auto daemon = proc::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
  ASSERT_TRUE(daemon) << daemon.error();
  // Waits up to 5 s (500 × 10 ms) for the daemon's socket to appear.
  for (int i = 0; i < 500 && !exists(runtime + "/bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    // The inner scope destroys the agent before the daemon is sent SIGTERM and reaped.
    auto opts = agentOptions(tree, "", {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", runtime}});
    Agent agent(opts);
    EXPECT_EQ(readFile(busDir(tree) + "/" + kMachineId + "-unix-0"),
              "IBUS_ADDRESS=" + address + "\nIBUS_DAEMON_PID=" + std::to_string(agent.pid()) + "\n")
        << agent.log();
    RawClient client(address);
    auto owner = client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                             g_variant_new("(s)", "org.freedesktop.IBus"));
    EXPECT_TRUE(owner.ok());
  }
  ::kill(daemon->pid(), SIGTERM);
  daemon->wait();
}

TEST(AgentTeardown, ServerThatCannotListenRunsTheCleanupAndExitsZero) {
  DBusDaemon bus;
  PlatformTree tree;
  HeldPort held;  // the agent cannot listen on it
  auto opts = agentOptions(tree, bus.address(), {{"ZEL_HTTP_ADDR", held.addr()}});
  opts.waitReady = false;
  Agent agent(opts);
  // When the server returns, even from a failed listen, the agent tears down and exits with 0. The
  // address file is gone and the name is released, so GetNameOwner reports no owner.
  EXPECT_EQ(agent.waitExit(), 0);
  const std::string log = agent.log();
  const std::string file = busDir(tree) + "/" + kMachineId + "-unix-0";
  EXPECT_FALSE(exists(file));
  std::size_t at = 0;
  for (std::string want : {"=== Daemon Initialization Completed ===", "=== Starting Daemon Cleanup ===",
                           "Cleaning up address file: ", "Address file cleaned up", "Releasing service names",
                           "Closing D-Bus connection", "=== Daemon Cleanup Completed ==="}) {
    // Each message is searched from where the previous one was found, so the cleanup lines must
    // appear in this order.
    auto pos = log.find(want, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << want << "\n" << log;
    at = pos;
  }
  RawClient client(bus.address());
  auto owner = client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                           g_variant_new("(s)", "org.freedesktop.IBus"));
  EXPECT_EQ(owner.error, "org.freedesktop.DBus.Error.NameHasNoOwner");
}

}  // namespace
}  // namespace zel::testing
