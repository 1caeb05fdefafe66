// Limits of the running agent under abuse: the open-file limit, running out of
// descriptors, and descriptors that must not reach children.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/inproc.h"

namespace zel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<int> fdsOf(pid_t pid) {
  std::vector<int> out;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) out.push_back(std::stoi(e.path().filename()));
  return out;
}

long cpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A request on the connection; true when a reply arrived within the time-out.
bool answered(int fd, std::chrono::milliseconds timeout) {
  return readUntil(fd, "404 page not found\n", timeout).find("404 page not found\n") != std::string::npos;
}

TEST(Limits, TheSoftOpenFileLimitIsRaisedToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  rlimit lowered{256, mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  PlatformTree tree;
  std::unique_ptr<Agent> agent;
  try {
    agent = std::make_unique<Agent>(Agent::Options{.tree = &tree});
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &mine);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &mine);
  std::ifstream f("/proc/" + std::to_string(agent->pid()) + "/limits");
  std::string line;
  while (std::getline(f, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream in(line.substr(std::string("Max open files").size()));
  unsigned long soft = 0, hard = 0;
  in >> soft >> hard;
  EXPECT_EQ(soft, mine.rlim_max) << line;
  EXPECT_EQ(hard, mine.rlim_max) << line;
}

TEST(Limits, OutOfDescriptorsTheAgentWaitsWithoutSpinningAndGoesOnWhenOnesFree) {
  PlatformTree tree;
  Agent agent(Agent::Options{.tree = &tree});
  ASSERT_EQ(get(agent.url("/nothing")).status, 404);
  // A limit that leaves 20 free descriptor numbers.
  auto fds = fdsOf(agent.pid());
  std::sort(fds.begin(), fds.end());
  int limit = 0;
  for (int free = 0; free < 20; ++limit) free += !std::binary_search(fds.begin(), fds.end(), limit);
  rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);

  const std::string req = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr int kClients = 80;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connectTo(agent.port()));  // the kernel queues what the agent cannot accept
    ASSERT_GE(clients.back(), 0);
    ::send(clients.back(), req.data(), req.size(), MSG_NOSIGNAL);
  }
  std::vector<int> served, waiting;
  for (int fd : clients) (answered(fd, served.empty() ? 5000ms : 300ms) ? served : waiting).push_back(fd);
  ASSERT_GE(served.size(), 10u);
  ASSERT_GE(waiting.size(), 10u);

  const long t0 = cpuTicks(agent.pid());
  std::this_thread::sleep_for(1s);
  const long used = cpuTicks(agent.pid()) - t0;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) * 3 / 10) << "accept loop spins";  // under 30% of a core

  // Each connection that closes lets one waiting client in.
  for (int i = 0; i < 5; ++i) ::close(served[i]);
  int nowServed = 0;
  for (int fd : waiting)
    if (answered(fd, nowServed < 5 ? 10000ms : 300ms)) ++nowServed;
  EXPECT_GE(nowServed, 5);

  for (int i = 5; i < static_cast<int>(served.size()); ++i) ::close(served[i]);
  for (int fd : waiting) ::close(fd);
  EXPECT_EQ(get(agent.url("/nothing")).status, 404);
}

TEST(Limits, EverySocketOfTheAgentIsCloseOnExec) {
  PlatformTree tree;
  Agent agent(Agent::Options{.tree = &tree});
  // Connections of every kind: kept alive, streaming, mid-head.
  int kept = connectTo(agent.port());
  const std::string req = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(kept, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(answered(kept, 5000ms));
  RawStream stream(agent.port(), RawStream::get("/im/cursor_events"));
  int partial = connectTo(agent.port());
  ::send(partial, "GET /noth", 9, MSG_NOSIGNAL);
  // Connections are accepted in order: once a later one is answered, all are in.
  ASSERT_EQ(get(agent.url("/nothing")).status, 404);

  // Sockets and the loop's own descriptors (epoll, eventfd, timerfd); files the
  // agent merely inherited from the test are not its doing.
  int sockets = 0;
  for (int fd : fdsOf(agent.pid())) {
    const std::string base = "/proc/" + std::to_string(agent.pid());
    std::error_code ec;
    auto target = fs::read_symlink(base + "/fd/" + std::to_string(fd), ec);
    if (ec) continue;  // closed meanwhile
    const bool socket = target.string().starts_with("socket:");
    if (!socket && !target.string().starts_with("anon_inode:")) continue;
    sockets += socket;
    std::ifstream info(base + "/fdinfo/" + std::to_string(fd));
    std::string key, flags;
    while (info >> key && key != "flags:") {
    }
    info >> flags;
    if (flags.empty()) continue;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "fd " << fd << " (" << target << ") flags " << flags;
  }
  EXPECT_GE(sockets, 4);  // the listener and the three connections at least
  ::close(kept);
  ::close(partial);
}

}  // namespace
}  // namespace zel::testing
