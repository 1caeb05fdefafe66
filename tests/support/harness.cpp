/*
 * Builds what the agent tests stand on: temporary directories and platform trees, a private
 * dbus-daemon, loopback ports, the agent process and HTTP clients. Agent fills a child environment
 * from the test process's own, the tree, a session bus and the option overrides, runs the binary
 * with stderr in a private log, and notes its port so that replies fetched through http and
 * uploadFile are recorded. Its destructor forgets the port, kills and reaps the child, then scans
 * the log for sanitizer reports. The libcurl helpers share one perform routine that collects the
 * body and lower-cased headers and frees the handle.
 */
#include "support/harness.h"

#include "support/api_record.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zel::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zeltest-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer itself, so the string becomes the created
  // directory's name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

PlatformTree::PlatformTree() {
  for (auto d : {"qemapp/var/apps", "qemapp/clientfs", "qemapp/pkg/content", "qemapp/run", "home", "felqart", "tmp"})
    fs::create_directories(*this / d);
  // The machine-id file sits beside qemapp, not under it; the agent finds it only through
  // ZEL_MACHINE_ID_FILE.
  writeFile(machineIdFile(), "0123456789abcdef0123456789abcdef\n");
}

void PlatformTree::addApp(const std::string& name, unsigned appRunMode) const {
  fs::create_directories(apps() + "/" + name);
  // A mode of 0 leaves the app directory empty; any other mode writes a script that exits with 0.
  if (appRunMode) writeFile(apps() + "/" + name + "/AppRun", "#!/bin/sh\nexit 0\n", appRunMode);
}

void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner scope closes and flushes the stream before the mode is set.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.insert(n);
    ::closedir(d);
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

DBusDaemon::DBusDaemon() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  // In the child, stdout becomes the pipe, so --print-address=1 writes the bus address there; exit
  // code 127 marks a failed exec.
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent closed its write end, so a daemon that dies without printing gives end of file
  // instead of a hang; only the first line is taken as the address.
  std::string addr;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') addr += c;
  ::close(out[0]);
  if (addr.empty()) throw std::runtime_error("dbus-daemon printed no address");
  address_ = addr;
}

DBusDaemon::~DBusDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back; the socket
// is then closed, leaving the port unbound.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

HeldPort::HeldPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Unlike freePort the socket keeps listening, so the port stays taken until the destructor
  // closes it; nothing here ever accepts, so a backlog of 1 is enough.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0)
    throw std::runtime_error("cannot hold a port");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

HeldPort::~HeldPort() { ::close(fd_); }

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A refused connection returns -1 after closing the socket; the start-up wait polls the port
  // through this.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Agent::Agent(Options opts) {
  port_ = freePort();
  logPath_ = logDir_ / "agent.log";
  std::map<std::string, std::string> env;
  // The child's environment starts as a copy of the test process's; entries without '=' are
  // skipped, and the inherited bus address is dropped so only the options below decide it.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  env["ZEL_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(port_);
  if (opts.tree) {
    env["ZEL_ROOT"] = opts.tree->root();
    env["ZEL_ARGS_DIR"] = opts.tree->argsDir();
    env["ZEL_MACHINE_ID_FILE"] = opts.tree->machineIdFile();
    env["HOME"] = opts.tree->home();
    env["TMPDIR"] = opts.tree->tmp();
  }
  // busAddress wins; otherwise, unless opts.env names the variable (to set it, or with an empty
  // value to leave it unset), a private DBusDaemon is started and owned by this object.
  if (!opts.busAddress.empty()) {
    env["DBUS_SESSION_BUS_ADDRESS"] = opts.busAddress;
  } else if (!opts.env.count("DBUS_SESSION_BUS_ADDRESS")) {
    // The agent takes the IBus name on a session bus at start-up; give it one of its own.
    ownBus_ = std::make_unique<DBusDaemon>();
    env["DBUS_SESSION_BUS_ADDRESS"] = ownBus_->address();
  }
  if (!opts.tree && !opts.env.count("HOME")) env["HOME"] = logDir_.path();  // the IBus address file goes there
  // Start-up stops any running ibus-daemon with pkill; tests use the stand-in so
  // that nothing on the machine is ever signalled.
  env["PATH"] = std::string(ZEL_FIXTURES) + "/ibus:" + env["PATH"];
  if (!opts.pathPrefix.empty()) env["PATH"] = opts.pathPrefix + ":" + env["PATH"];
  // opts.env is applied last and overrides everything above; an empty value removes the variable,
  // e.g. {"PATH", ""} leaves the agent with no PATH at all.
  for (auto& [k, v] : opts.env) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  // The environment array is built before fork, so the child only opens, duplicates descriptors
  // and execs; kvs owns the strings envp points into.
  std::vector<std::string> kvs;
  for (auto& [k, v] : env) kvs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : kvs) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Stderr goes to the log, truncated at every start, stdin reads /dev/null, and the child leads
    // its own process group.
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    int nul = ::open("/dev/null", O_RDONLY);
    ::dup2(nul, 0);
    ::setpgid(0, 0);
    const char* bin = ZEL_BINARY;
    ::execle(bin, bin, static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  // The port is noted right after fork, even without waitReady, so replies are recorded from the
  // first request on.
  noteAgentPort(port_);
  if (opts.waitReady) {
    // Polls every 20 ms for up to 20 s; a child that exits first fails at once with its log, and
    // running() reaps it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = connectTo(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (!running()) throw std::runtime_error("zel exited at start-up: " + log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("zel did not start serving: " + log());
  }
}

Agent::~Agent() {
  forgetAgentPort(port_);
  // The kill is skipped once waitExit or running has reaped the child, since its pid may by then
  // belong to another process.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A sanitizer report of the agent lands in its log; most tests end it with
  // SIGKILL, so its exit status cannot carry the report: the log fails the test.
  const std::string text = log();
  for (std::string_view marker : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                   "SUMMARY: UndefinedBehaviorSanitizer"}) {
    // Each marker found adds its own failure carrying up to 8000 characters of log from the marker
    // on.
    if (auto at = text.find(marker); at != std::string::npos)
      ADD_FAILURE() << "the agent reported \"" << marker << "\":\n" << text.substr(at, 8000);
  }
}

std::string Agent::url(std::string_view pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(pathAndQuery);
}

std::string Agent::log() const { return readFile(logPath_); }

bool Agent::waitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    // The whole log file is reread every 20 ms, and it is checked at least once even with a zero
    // time-out.
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

int Agent::waitExit(std::chrono::milliseconds timeout) {
  // A reaped child's status is gone, so later calls return -1 at once.
  if (reaped_) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // E.g. exit(3) gives 3 and SIGKILL gives 128 + 9 = 137.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

bool Agent::running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

namespace {

size_t onBody(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

// libcurl calls this once per header line, status lines and the blank line included; values lose
// leading blanks and trailing CR, LF and spaces, and other lines without a colon are ignored.
size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* h = static_cast<std::map<std::string, std::string>*>(ud);
  std::string line(p, sz * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon);
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
    (*h)[k] = v;
  } else if (line.rfind("HTTP/", 0) == 0) {
    h->clear();  // a new status line (after 100 Continue) starts a new header set
  }
  return sz * n;
}

HttpReply perform(CURL* c, const std::vector<std::string>& headers) {
  HttpReply r;
  curl_slist* hl = nullptr;
  for (auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  // NOPROXY "*" keeps proxy variables in the environment away from loopback requests; the 120 s
  // time-out bounds a hung exchange.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  // The status is read even after an error, 0 when no reply came; the handle is cleaned up here,
  // so callers must not use it afterwards.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace

HttpReply http(const std::string& method, const std::string& url, const std::string& body,
               const std::vector<std::string>& headers) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // HEAD uses NOBODY so curl waits for no body; a GET with a body, or any other method, is sent as
  // a custom verb, and a POST always gets POSTFIELDS, even when empty.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty() || method == "POST") {
    // curl does not copy POSTFIELDS, so the body string must stay alive until perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  auto r = perform(c, headers);
  // Only completed exchanges are recorded, and recordReply further keeps only those from noted
  // agent ports.
  if (r.error.empty()) recordReply(method, url, r.status, r.headers, r.body);
  return r;
}

HttpReply uploadFile(const std::string& url, const std::string& field, const std::string& filePath,
                     const std::string& fileName) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, field.c_str());
  curl_mime_filedata(part, filePath.c_str());
  curl_mime_filename(part, fileName.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  auto r = perform(c, {});
  // The mime structure must outlive the transfer, so it is freed only after perform returns.
  curl_mime_free(mime);
  if (r.error.empty()) recordReply("POST", url, r.status, r.headers, r.body);
  return r;
}

std::string readUntil(int fd, std::string_view text, std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Stops when text appears, the deadline passes, poll reports nothing or an error, or read hits
  // end of file; each poll waits only for the time left, and everything read is returned, possibly
  // running past text.
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string rawExchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  int fd = connectTo(port);
  // An unreachable port gives an empty reply.
  if (fd < 0) return "";
  size_t off = 0;
  // send may write less than asked, so it loops until the whole request is out or sending fails;
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // The search text is not expected in any reply, so reading lasts until the server closes the
  // connection or the time-out passes.
  std::string got = readUntil(fd, std::string_view("\x01\x02never", 7), timeout);
  ::close(fd);
  return got;
}

}  // namespace zel::testing
