/*
 * Runs the download server script as a child process for one test and builds InstallerEnv around
 * it: an Agent on a temporary PlatformTree, with an environment that sends its WPS download to
 * that server. The test and the server share only files in the server's temp dir. The test writes
 * mode, payload and release, and the server writes port and events. The helpers poll every 20 ms:
 * for the port at start-up, for events, and for the agent's status and log over the
 * /wechat/install routes.
 */
#include "installer_env.h"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "apps/catalogue.h"

namespace zel::installer::testing {

namespace fs = std::filesystem;

DownloadServer::DownloadServer() {
  const std::string script = std::string(ZEL_FIXTURES) + "/installer/download_server.py";
  // The child gets the shared dir as its argument and exits with 127 if execl fails. The parent
  // waits up to 30 s for the port file, and throws early once waitpid with WNOHANG shows the child
  // has exited.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl(ZEL_SYSTEM_PYTHON, ZEL_SYSTEM_PYTHON, script.c_str(), dir_.path().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto portFile = dir_ / "port";
  for (auto deadline = std::chrono::steady_clock::now() + seconds(30); !exists(portFile);) {
    if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_)
      throw std::runtime_error("the download server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = std::stoi(readFile(portFile));
}

DownloadServer::~DownloadServer() {
  // pid_ stays -1 when fork failed, which skips the kill. The blocking waitpid reaps the killed
  // server.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void DownloadServer::mode(const std::string& m) const { writeFile(dir_ / "mode", m); }
void DownloadServer::payload(const std::string& bytes) const { writeFile(dir_ / "payload", bytes); }
void DownloadServer::release() const { writeFile(dir_ / "release", ""); }

std::string DownloadServer::url(std::string_view path) const { return "http://" + hostPort() + std::string(path); }

std::string DownloadServer::events() const { return readFile(dir_ / "events"); }

// Counts the lines that begin with line, including a last line with no newline. For the events GET
// /a, stalled, GET /b, count("GET") is 2.
int DownloadServer::count(std::string_view line) const {
  int n = 0;
  const auto ev = events();
  for (size_t at = 0; at < ev.size();) {
    auto end = ev.find('\n', at);
    if (end == std::string::npos) end = ev.size();
    if (std::string_view(ev).substr(at, end - at).starts_with(line)) ++n;
    at = end + 1;
  }
  return n;
}

bool DownloadServer::waitForEvent(std::string_view text, std::chrono::milliseconds timeout) const {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;;) {
    if (events().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string standInAppImage(const std::string& mode, const std::string& extra) {
  auto script = readFile(std::string(ZEL_FIXTURES) + "/apps/appimage.sh");
  auto at = script.find("mode=good");
  // 9 is the length of "mode=good". That assignment becomes the requested mode, plus a line that
  // appends "ran" to the file named by WPS_STANDIN_RAN when that variable is set.
  script.replace(at, 9, "mode=" + mode + "\n[ -z \"$WPS_STANDIN_RAN\" ] || echo ran >>\"$WPS_STANDIN_RAN\"");
  // A zero-length replace inserts extra just before the echo "extracted" line.
  if (!extra.empty()) script.replace(script.find("echo \"extracted\""), 0, extra + "\n");
  // The shell never reads past the final exit, so the padding is never run.
  return script + "\n" + std::string(200 * 1024, '#') + "\n";
}

std::string sha256(const std::string& bytes) {
  gchar* s = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                         bytes.size());
  std::string out = s;
  g_free(s);
  return out;
}

std::set<std::string> workEntries(const std::string& dir) {
  std::set<std::string> out;
  for (auto& n : entries(dir))
    if (n.starts_with(apps::kWorkPrefix)) out.insert(n);
  return out;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  // lstat reports the entry itself, not a link's target. 0xffff on failure can never equal a
  // masked mode, whose largest value is 07777.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

std::string linkText(const std::string& path) {
  std::error_code ec;
  // The error_code overload yields an empty path, so "", for a missing path or a non-link.
  return fs::read_symlink(path, ec).string();
}

// server is already running here, because members are built in declaration order, so its URL and
// files are ready before the agent starts. Any digest other than "of-image", "" included, is
// passed as written, and o.env overrides every default.
InstallerEnv::InstallerEnv(Opts o) : image(std::move(o.image)) {
  server.payload(image);
  server.mode(o.mode);
  if (o.launchScript) writeFile(launchScriptPath(), kLaunchScript, 0644);
  agentEnv = {
      {"SPDLOG_LEVEL", "debug"},
      {"ZEL_WPS_URL", server.url()},
      {"ZEL_WPS_SHA256", o.digest == "of-image" ? sha256(image) : o.digest},
      {"WPS_STANDIN_RAN", ranFile()},
      // The download must reach the stand-in directly unless a test says otherwise.
      {"http_proxy", ""}, {"HTTP_PROXY", ""}, {"https_proxy", ""}, {"HTTPS_PROXY", ""},
      {"all_proxy", ""}, {"ALL_PROXY", ""}, {"no_proxy", ""}, {"NO_PROXY", ""},
  };
  for (auto& [k, v] : o.env) agentEnv[k] = v;
  startAgent();
}

void InstallerEnv::startAgent() {
  // The old Agent goes first so that two agents never share the tree. agentEnv is read here, so
  // edits to it take effect only after another startAgent.
  agent.reset();
  Agent::Options ao;
  ao.tree = &tree;
  ao.busAddress = bus.address();
  ao.env = agentEnv;
  agent = std::make_unique<Agent>(std::move(ao));
}

int InstallerEnv::runs() const {
  auto text = readFile(ranFile());
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

int InstallerEnv::logCount(std::string_view text) const {
  const auto log = agent->log();
  int n = 0;
  // Searching again one past each hit counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

json InstallerEnv::status() const {
  auto r = get(url("/wechat/install/status"));
  if (r.status != 200) throw std::runtime_error("status: " + std::to_string(r.status) + " " + r.error);
  return json::parse(r.body);
}

json InstallerEnv::start() const {
  auto r = post(url("/wechat/install/start"));
  if (r.status != 200) throw std::runtime_error("start: " + std::to_string(r.status) + " " + r.error);
  return json::parse(r.body);
}

json InstallerEnv::waitStatus(const std::function<bool(const json&)>& pred,
                              std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // status throws on any reply other than 200, so a failing route ends the wait with an
    // exception.
    auto s = status();
    if (pred(s) || std::chrono::steady_clock::now() >= deadline) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

json InstallerEnv::finished() const {
  return waitStatus([](const json& s) { return !s["installing"].get<bool>(); });
}

json InstallerEnv::runAttempt() const {
  // The worker finishes the attempt with its last log line; the status after it is final.
  const auto before = logCount("wechat install worker finished");
  start();
  for (auto deadline = std::chrono::steady_clock::now() + seconds(60);
       logCount("wechat install worker finished") == before && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return finished();
}

}  // namespace zel::installer::testing
