/*
 * Serves three routes over a shared catalogue. /app/launch starts an app through xpra's control
 * command and answers at once, while a detached thread waits for xpra to end.
 * /app/launch-with-args runs the same command with extra arguments, waits for it and returns its
 * combined output. /app/default-launch-args writes NUL-terminated arguments into a file, but only
 * inside a directory it first checks belongs to the agent's user. Both launch paths call
 * ensureDefaultLink before preferredExecPath and look xpra up in PATH on every request.
 */
#include "apps/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "apps/handlers.h"
#include "core/beneath.h"
#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/quote.h"
#include "http/reply.h"

namespace zel::apps {

namespace {

constexpr std::string_view kArgsFile = "start_default_app.args";

// The argument vector is xpra, "control", ":0", "start-child", exec, then each extra argument in
// order; for example, args {"-v","a.txt"} give xpra control :0 start-child /path/app -v a.txt.
std::vector<std::string> xpraArgv(const std::string& xpra, const std::string& exec,
                                  const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{xpra, "control", ":0", "start-child", exec};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}


// This handler checks the name itself with trimSpace and isSafeAppName instead of
// resolveLaunchAppName. The JSON reply is sent before xpra ends, and its pid is that of the
// started xpra process.
void handleLaunch(const Catalogue& cat, http::Request& req, http::Response& res) {
  http::logRequest(req);
  if (!http::checkMethod(req, res, {"GET", "POST"})) return;
  const auto raw = req.param("appname");
  if (raw.empty()) {
    ZLOG(main, warn, "/app/launch rejected: missing appname");
    http::sendText(res, 400, "missing appname");
    return;
  }
  // The name is checked after trimming, so " foo " launches foo. A value made only of spaces
  // passes the empty check above and is left to isSafeAppName.
  const auto name = trimSpace(raw);
  if (!isSafeAppName(name)) {
    ZLOG(main, warn, "/app/launch rejected: invalid appname={}", quote(name));
    http::sendText(res, 400, "invalid appname");
    return;
  }
  cat.ensureDefaultLink();
  const auto exec = cat.preferredExecPath(name);
  if (exec.empty()) {
    ZLOG(main, warn, "/app/launch executable missing: appname={} err={}", quote(name), "executable not found");
    http::sendText(res, 400, "executable for " + quote(name) + " not found");
    return;
  }
  auto xpra = proc::lookPath("xpra");
  if (!xpra) {
    ZLOG(main, warn, "/app/launch xpra missing: {}", xpra.error());
    http::sendText(res, 502, "xpra not found in PATH");
    return;
  }
  ZLOG(main, info, "/app/launch start: appname={} exec={} xpra={}", quote(name), quote(exec), quote(*xpra));
  auto child = proc::start(xpraArgv(*xpra, exec));
  if (!child) {
    ZLOG(main, warn, "/app/launch start failed: appname={} exec={} err={}", quote(name), quote(exec),
         child.error());
    http::sendText(res, 502, "start " + quote(exec) + " failed: " + child.error());
    return;
  }
  // The pid is read before the child is moved into the thread, since *child is moved-from after
  // that.
  const int pid = child->pid();
  // The reply does not wait for xpra; the waiter reaps it so no zombie is left.
  std::thread([c = std::move(*child), exec]() mutable {
    // wait blocks only the detached thread; the logged pid comes from the exit record.
    auto exit = c.wait();
    auto err = exit.errorText();
    ZLOG(main, info, "/app/launch app exited: pid={} cmd={} err={}", exit.pid, quote(exec),
         err.empty() ? "<nil>" : err);
  }).detach();
  ZLOG(main, info, "/app/launch started: pid={} appname={} exec={}", pid, quote(name), quote(exec));
  nlohmann::ordered_json body{{"exec", exec}, {"pid", pid}};
  http::sendJSON(res, 200, body);
}

// ordered_json keeps insertion order, so the reply keys always appear as appname, args, exec,
// output, pid.
nlohmann::ordered_json resultJSON(const LaunchResult& r) {
  return {{"appname", r.appname}, {"args", r.args}, {"exec", r.exec}, {"output", r.output}, {"pid", r.pid}};
}

}  // namespace

// All "arg" values come first in request order, then the file value last. For example, arg=" -a ",
// arg="", file="x" gives {"-a","x"}.
std::vector<std::string> collectLaunchArgs(const http::Request& req) {
  std::vector<std::string> out;
  for (const auto& v : req.params("arg")) {
    auto a = trimSpace(v);
    if (!a.empty()) out.push_back(std::move(a));
  }
  if (auto f = trimSpace(req.param("file")); !f.empty()) out.push_back(std::move(f));
  return out;
}

// For example, "/srv/a" gives "/srv/a/start_default_app.args"; an argsDir ending in '/' yields a
// double slash.
std::string defaultArgsPath(const std::string& argsDir) { return argsDir + "/" + std::string(kArgsFile); }

namespace {

// The args directory open, once it is known to be a real directory that only
// the agent's own user can change: another user who owns or may write it could
// swap the file for a link to anything the agent may write.
std::expected<Fd, std::string> openArgsDir(const std::string& argsDir) {
  // Made here, it gets exactly 0755 whatever the umask, so that the check
  // below never refuses the agent's own directory.
  const auto slash = argsDir.find_last_of('/');
  // Only the parents are made with mkdirAll. The last component uses plain mkdir so that `made`
  // tells whether this call created it. slash > 0 skips "/x", whose parent is the root, and a name
  // with no slash has no parent to make.
  if (slash != std::string::npos && slash > 0)
    if (auto err = mkdirAll(argsDir.substr(0, slash), 0755); !err.empty()) return std::unexpected(err);
  const bool made = ::mkdir(argsDir.c_str(), 0755) == 0;
  // EEXIST only says some entry exists; the open below settles whether it is a directory and not a
  // link.
  if (!made && errno != EEXIST) return std::unexpected(pathError("mkdir", argsDir, errno));
  // O_NOFOLLOW makes the open fail on a symbolic link and O_DIRECTORY fails on anything else. The
  // lstat after a failure only sharpens the message.
  Fd dir(::open(argsDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    struct stat st;
    if (::lstat(argsDir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected("args directory " + argsDir + " is a symbolic link");
    return std::unexpected(pathError("open", argsDir, errno));
  }
  // Ignoring a failed fchmod cannot trip the mode check: mkdir's mode is 0755 with umask bits
  // removed, which never adds group or other write.
  if (made) (void)::fchmod(dir.get(), 0755);
  struct stat st;
  // fstat on the descriptor checks the very directory that openat and renameat use later, whatever
  // the path comes to name afterwards.
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(pathError("stat", argsDir, errno));
  if (st.st_uid != ::geteuid())
    return std::unexpected("args directory " + argsDir + " is owned by another user (uid " +
                           std::to_string(st.st_uid) + ")");
  // 022 is the group-write and other-write bits; for example, mode 0775 is refused and 0755
  // passes.
  if (st.st_mode & 022)
    return std::unexpected(fmt::format("args directory {} can be written by other users (mode {:04o})", argsDir,
                                       st.st_mode & 07777));
  return dir;
}

}  // namespace

// An empty list is refused before anything is touched. Each argument is followed by a NUL with no
// length prefix, so {"a","b"} gives the 4 bytes "a\0b\0".
std::string savePendingDefaultLaunchArgs(const std::string& argsDir, const std::vector<std::string>& args) {
  if (args.empty()) return "missing args";
  auto dir = openArgsDir(argsDir);
  if (!dir) return dir.error();
  std::string content;
  for (const auto& a : args) {
    content += a;
    content += '\0';
  }
  const auto path = defaultArgsPath(argsDir);
  // A fresh name each time, created only if nothing is there: no existing entry
  // (a planted link least of all) is ever followed or reused.
  std::string tmpName;
  Fd fd;
  int openErr = 0;
  // Up to 16 names are tried. Only EEXIST moves on to another name; any other error ends the loop
  // at once. errno is saved right away because later calls may change it.
  for (int attempt = 0; !fd && attempt < 16; ++attempt) {
    tmpName = std::string(kArgsFile) + ".tmp-" + randomSuffix();
    fd = Fd(::openat(dir->get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    openErr = errno;
    if (!fd && openErr != EEXIST) break;
  }
  // The full path is only used in messages; all file operations go through the directory
  // descriptor.
  const auto tmp = argsDir + "/" + tmpName;
  if (!fd) return pathError("open", tmp, openErr);
  auto err = writeAll(fd.get(), content, tmp);
  // release hands the descriptor to close so Fd does not close it again. A close error is kept
  // only if the write succeeded, so the first error wins.
  if (::close(fd.release()) != 0 && err.empty()) err = pathError("close", tmp, errno);
  // A rename within one directory replaces any existing args file in one step, so a reader sees
  // either the old file or the new one. kArgsFile.data() works as a C string because it views a
  // string literal.
  if (err.empty() && ::renameat(dir->get(), tmpName.c_str(), dir->get(), kArgsFile.data()) != 0)
    err = "rename " + tmp + " " + path + ": " + errnoText(errno);
  // On any failure the temp file is removed; after a successful rename it no longer exists under
  // that name.
  if (!err.empty()) ::unlinkat(dir->get(), tmpName.c_str(), 0);
  return err;
}

// Unlike handleLaunch, the raw name goes to resolveLaunchAppName, and proc::run waits for xpra
// control to finish. A status of 0 means result is filled and error is empty.
LaunchOutcome launchAppWithArgs(const Catalogue& cat, const std::string& appName,
                                const std::vector<std::string>& args) {
  LaunchOutcome o;
  auto resolved = cat.resolveLaunchAppName(appName);
  if (resolved.status != 0) {
    o.status = resolved.status;
    o.error = resolved.error;
    return o;
  }
  const auto& name = resolved.name;
  cat.ensureDefaultLink();
  const auto exec = cat.preferredExecPath(name);
  if (exec.empty()) {
    o.status = 400;
    o.error = "executable for " + quote(name) + " not found";
    return o;
  }
  auto xpra = proc::lookPath("xpra");
  if (!xpra) {
    o.status = 502;
    o.error = "xpra not found in PATH";
    return o;
  }
  ZLOG(main, info, "launch app start: appname={} exec={} args={} xpra={}", quote(name), quote(exec),
       quoteList(args), quote(*xpra));
  proc::Options opts;
  opts.output = proc::Output::Separate;
  auto exit = proc::run(xpraArgv(*xpra, exec, args), opts);
  if (!exit) {
    ZLOG(main, warn, "launch app start failed: appname={} exec={} args={} err={}", quote(name), quote(exec),
         quoteList(args), exit.error());
    o.status = 502;
    o.error = "start " + quote(exec) + " failed: " + exit.error();
    return o;
  }
  // stdout comes first, then stderr, and the whole is trimmed; for example, out "ok\n" and err ""
  // give "ok".
  const auto output = trimSpace(exit->out + exit->err);
  // A process that started but did not end ok is still a 502, with the exit text and the output in
  // the message.
  if (!exit->ok()) {
    const auto err = exit->errorText();
    ZLOG(main, warn, "launch app control failed: pid={} appname={} exec={} args={} output={} err={}", exit->pid,
         quote(name), quote(exec), quoteList(args), quote(output), err);
    o.status = 502;
    o.error = "start " + quote(exec) + " failed: " + err + ": " + output;
    return o;
  }
  ZLOG(main, info, "launch app control succeeded: pid={} appname={} exec={} args={} output={}", exit->pid,
       quote(name), quote(exec), quoteList(args), quote(output));
  o.result = {name, args, exec, output, exit->pid};
  return o;
}

// Each lambda copies the catalogue pointer, which keeps it alive as long as the routes. argsDir is
// copied once at registration.
void addLaunchRoutes(http::Routes& routes, CataloguePtr cat, const Settings& s) {
  routes.add("/app/launch", [cat](http::Request& req, http::Response& res) { handleLaunch(*cat, req, res); });

  routes.add("/app/launch-with-args", [cat](http::Request& req, http::Response& res) {
    http::logRequest(req);
    if (!http::checkMethod(req, res, {"GET", "POST"})) return;
    auto args = collectLaunchArgs(req);
    // The appname is passed untrimmed; resolution and its error status come from
    // launchAppWithArgs.
    auto o = launchAppWithArgs(*cat, req.param("appname"), args);
    if (o.status != 0) {
      ZLOG(main, warn, "/app/launch-with-args rejected: err={}", o.error);
      http::sendText(res, o.status, o.error);
      return;
    }
    http::sendJSON(res, 200, resultJSON(o.result));
  });

  // POST only. Every save failure, including an empty argument list, is answered with 400.
  routes.add("/app/default-launch-args", [argsDir = s.argsDir](http::Request& req, http::Response& res) {
    http::logRequest(req);
    if (!http::checkMethod(req, res, {"POST"})) return;
    auto args = collectLaunchArgs(req);
    if (auto err = savePendingDefaultLaunchArgs(argsDir, args); !err.empty()) {
      ZLOG(main, warn, "/app/default-launch-args save failed: args={} err={}", quoteList(args), err);
      http::sendText(res, 400, err);
      return;
    }
    // The path is rebuilt with defaultArgsPath, the same way the save derived it.
    const auto path = defaultArgsPath(argsDir);
    ZLOG(main, info, "/app/default-launch-args saved: args={} path={}", quoteList(args), quote(path));
    nlohmann::ordered_json body{{"args", args}, {"path", path}};
    http::sendJSON(res, 200, body);
  });
}

}  // namespace zel::apps
