// Shared test harness: temporary platform trees, a private dbus-daemon, the built
// agent on a free port, and small HTTP clients.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zel::testing {

// A temporary directory removed with its content at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// A platform tree like /qemapp: var/apps, clientfs, pkg/content, run, plus a
// home directory, an args directory and a machine-id file beside it.
class PlatformTree : public TempDir {
 public:
  PlatformTree();
  std::string root() const { return *this / "qemapp"; }
  std::string apps() const { return root() + "/var/apps"; }
  std::string home() const { return *this / "home"; }
  std::string argsDir() const { return *this / "felqart"; }
  std::string machineIdFile() const { return *this / "machine-id"; }
  std::string tmp() const { return *this / "tmp"; }

  // Makes apps/<name> with an AppRun of the given mode (0 = no AppRun).
  void addApp(const std::string& name, unsigned appRunMode = 0755) const;
};

// File helpers for fixtures.
void writeFile(const std::string& path, std::string_view content, unsigned mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);  // without following links
// Names in a directory ("." and ".." left out); empty when it cannot be read.
std::set<std::string> entries(const std::string& dir);

// A private session bus for one test (or one test program).
class DBusDaemon {
 public:
  DBusDaemon();
  ~DBusDaemon();
  DBusDaemon(const DBusDaemon&) = delete;
  DBusDaemon& operator=(const DBusDaemon&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A free TCP port on 127.0.0.1.
int freePort();

// A port on 127.0.0.1 held open (listening) for as long as the object lives, so
// that an agent told to use it cannot listen.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The built zel binary, run with ZEL_* settings pointing into a platform tree.
class Agent {
 public:
  struct Options {
    const PlatformTree* tree = nullptr;   // sets ZEL_ROOT, ZEL_ARGS_DIR, ZEL_MACHINE_ID_FILE, HOME, TMPDIR
    std::string busAddress;               // DBUS_SESSION_BUS_ADDRESS; "" = a private bus of the agent's own
                                          // (env {"DBUS_SESSION_BUS_ADDRESS", ""} leaves it unset)
    std::map<std::string, std::string> env;  // extra or overriding variables ("" value = unset)
    std::string pathPrefix;               // prepended to PATH (fixtures); the pkill stand-in is always there
    bool waitReady = true;                // wait until the port answers
  };
  explicit Agent(Options opts);
  ~Agent();  // SIGKILL and reap
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(std::string_view pathAndQuery) const;
  // Everything the agent wrote to stderr so far.
  std::string log() const;
  // Waits until the log contains text; false on time-out.
  bool waitForLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits for the process to end; the exit status, or -1 on time-out, 128+sig when signalled.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string logPath_;
  bool reaped_ = false;
  TempDir logDir_;
  std::unique_ptr<DBusDaemon> ownBus_;  // the agent needs a session bus for its IBus side
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;                            // curl's error when the exchange failed
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

// One request through libcurl (no redirects followed).
HttpReply http(const std::string& method, const std::string& url, const std::string& body = "",
               const std::vector<std::string>& headers = {});
inline HttpReply get(const std::string& url) { return http("GET", url); }
inline HttpReply post(const std::string& url, const std::string& body = "") { return http("POST", url, body); }

// A multipart/form-data upload of one file field through libcurl.
HttpReply uploadFile(const std::string& url, const std::string& field, const std::string& filePath,
                     const std::string& fileName);

// Sends raw bytes on a new connection and reads until the server closes it or
// the time-out passes; returns everything read.
std::string rawExchange(int port, std::string_view request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A connected client socket to 127.0.0.1:port (the caller closes it).
int connectTo(int port);

// Reads from fd until text appears or the time-out passes; returns what was read.
std::string readUntil(int fd, std::string_view text, std::chrono::milliseconds timeout);

}  // namespace zel::testing
