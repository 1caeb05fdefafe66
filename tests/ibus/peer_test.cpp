// The real IBus client library (libibus through Debian's python3-gi) against the
// running agent: it finds the agent through the address file, creates and uses an
// input context, and receives exactly what /im/commit sends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common.h"

namespace zel::testing {
namespace {

// The machine id as libibus reads it, so that it looks for the file the agent writes.
std::string clientMachineId() {
  for (const char* f : {"/var/lib/dbus/machine-id", "/etc/machine-id"})
    if (exists(f)) return readFile(f);
  return "machine-id";
}

// The python client with its stdout on a pipe.
class PyClient {
 public:
  PyClient(const std::string& home, std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<std::string> argv = {ZEL_SYSTEM_PYTHON, std::string(ZEL_FIXTURES) + "/ibus/ibus_client.py"};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      std::string h = "HOME=" + home;
      char* envp[] = {h.data(), const_cast<char*>("DISPLAY=:0"), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      ::execve(a[0], a.data(), envp);
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~PyClient() {
    ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string waitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::string more = readUntil(fd_, "\n", std::chrono::milliseconds(200));
      out_ += more;
      if (more.empty() && exited()) break;
    }
    return out_;
  }
  bool exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return true;
    }
    return false;
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string out_;
};

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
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
  PyClient py(tree.home(), {std::to_string(commits.size()), "-5", "10", "2", "20"});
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
