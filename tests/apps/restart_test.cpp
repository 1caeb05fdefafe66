// /app/restart with a stand-in init service on the unix socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app_env.h"

using namespace zel::apps::testing;

namespace {

// The fixture init service, listening on the tree's init socket.
class InitService {
 public:
  // Forks a child that runs the Python fixture script with the socket path, the mode string and
  // the record file path as arguments; if execl fails, the child exits with status 127 so that it
  // never goes on running the test body.
  InitService(const std::string& socket, const std::string& mode, const std::string& record) : socket_(socket) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string script = std::string(ZEL_FIXTURES) + "/apps/init_server.py";
      ::execl(ZEL_SYSTEM_PYTHON, ZEL_SYSTEM_PYTHON, script.c_str(), socket.c_str(), mode.c_str(), record.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls up to 100 times, 50 ms apart, so it waits at most about 5 s. It returns even when the
    // socket never answers, which is why tests assert ready() themselves.
    for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // SIGKILL followed by waitpid reaps the child, so no zombie is left behind when one test builds
  // several services in turn.
  ~InitService() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Answers true only when a stream connect to the socket succeeds; the probe connection is closed
  // at once.
  bool ready() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf bounds the copy by sizeof sun_path, so a longer path is cut short rather than
    // overrunning the buffer.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

struct RestartEnv : AppEnv {
  std::string socket = tree.root() + "/run/qem-init.sock";
  std::string record = xpraDir / "init-requests";
  // A missing record file reads as "", so a test where nothing reached the service compares
  // against the empty string.
  std::string requests() const { return exists(record) ? readFile(record) : ""; }
};

}  // namespace

TEST(AppRestart, AcceptedByTheInitService) {
  // Each status gets a fresh env and service inside the loop, so records and logs from the 200
  // case cannot leak into the 204 case.
  for (std::string status : {"200", "204"}) {
    RestartEnv env;
    InitService init(env.socket, "accept:" + status, env.record);
    ASSERT_TRUE(init.ready());
    auto r = post(env.url("/app/restart?ignored=1"), "ignored body");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"restarting\":true}\n");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The route's query string and POST body are not passed on; the service sees a single GET
    // /stop_my_self.
    EXPECT_EQ(env.requests(), "GET /stop_my_self any\n");
    EXPECT_TRUE(env.agent->waitForLog("/app/restart stop_my_self accepted: status=" + status +
                                      (status == "200" ? " OK" : " No Content")));
  }
}

TEST(AppRestart, AcceptedWithoutWaitingForTheBody) {
  // The service accepts at once but sends its body slowly: the acceptance is
  // the status line, so the client hears of it without the 5 s time limit
  // running out on the body.
  RestartEnv env;
  InitService init(env.socket, "slowbody:200", env.record);
  auto r = post(env.url("/app/restart"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"restarting\":true}\n");
  EXPECT_TRUE(env.agent->waitForLog("/app/restart stop_my_self accepted: status=200 OK"));
}

TEST(AppRestart, RefusalWithALongBody) {
  RestartEnv env;
  InitService init(env.socket, "refuse:500:10000", env.record);
  auto r = post(env.url("/app/restart"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "stop_my_self failed: 500 Internal Server Error");
  // The service sends a 10000-byte body, and the log line is expected to hold exactly 4096 of its
  // bytes.
  const std::string line = "/app/restart stop_my_self rejected: status=500 Internal Server Error body=\"" +
                           std::string(4096, 'x') + "\"";
  ASSERT_TRUE(env.agent->waitForLog(line));
  // The lines below check that nothing past those 4096 bytes reached the log.
  EXPECT_EQ(env.agent->log().find(line + "x"), std::string::npos);
  EXPECT_EQ(env.agent->log().find(std::string(4097, 'x')), std::string::npos) << "at most 4096 bytes are read";
}

TEST(AppRestart, RedirectsStayOnTheSocket) {
  RestartEnv env;
  InitService init(env.socket, "redirect", env.record);
  auto r = post(env.url("/app/restart"));
  EXPECT_EQ(r.status, 200) << r.body;
  // Two records show that the redirect to /moved was followed over the same unix socket.
  EXPECT_EQ(env.requests(), "GET /stop_my_self any\nGET /moved any\n");
}

TEST(AppRestart, NoSocket) {
  RestartEnv env;
  auto r = post(env.url("/app/restart"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Get \"http://any/stop_my_self\": dial unix " + env.socket + ": connect: no such file or directory");
  // The error text is passed on unchanged, and it stays on one line.
  EXPECT_EQ(r.body.find('\n'), std::string::npos);
  EXPECT_EQ(logLevelOf(*env.agent, "/app/restart stop_my_self failed: socket=\"" + env.socket + "\" err=Get"),
            "warning");
}

TEST(AppRestart, StalledServiceTimesOut) {
  RestartEnv env;
  InitService init(env.socket, "stall", env.record);
  auto r = post(env.url("/app/restart"));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("timed out"), std::string::npos) << r.body;
}

TEST(AppRestart, OnlyPost) {
  RestartEnv env;
  InitService init(env.socket, "accept:200", env.record);
  for (auto m : {"GET", "PUT", "DELETE"}) {
    auto r = http(m, env.url("/app/restart"));
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(env.agent->waitForLog("/app/restart rejected: method=GET"));
  // Refused methods are answered 405 before the service is ever contacted.
  EXPECT_EQ(env.requests(), "") << "nothing reached the init service";
}
