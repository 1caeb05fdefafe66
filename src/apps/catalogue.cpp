/*
 * Implements the apps-root catalogue with plain POSIX calls. Every method builds its paths from
 * root_ through appPath and asks the file system directly. ensureDefaultLink creates the default
 * link lazily before the resolvers and the lister read it. A link target is accepted only when it
 * lies lexically beneath root_ and names a valid app directory. listApps reads the root once,
 * sorts the entries and keeps the directories that hold an executable wrapper or AppRun, checked
 * relative to the open root directory.
 */
#include "apps/catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/beneath.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/quote.h"

namespace zel::apps {

bool isSafeAppName(std::string_view v) {
  // "." and ".." are refused by name because both consist only of allowed characters; a 129-byte
  // name fails the length cap.
  if (v.empty() || v.size() > 128 || v == "." || v == "..") return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool isExecutableFile(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  // stat follows links, so a link to an executable counts; any one of the owner, group or other
  // execute bits (0111) is enough.
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    // An existing directory, or a link to one, is success; any other existing entry reports
    // ENOTDIR.
    if (S_ISDIR(st.st_mode)) return "";
    return pathError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  // Parents are made first by recursion; slash > 0 stops at the top, so for "/a" there is no
  // recursion into an empty parent.
  if (slash != std::string::npos && slash > 0) {
    auto parent = dir.substr(0, slash);
    if (auto err = mkdirAll(parent, mode); !err.empty()) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "";
    return pathError("mkdir", dir, e);
  }
  return "";
}

namespace {

std::string absoluteClean(std::string root) {
  if (!root.empty() && root.front() != '/') {
    char cwd[PATH_MAX];
    // If getcwd fails, the relative path is kept and only cleaned.
    if (::getcwd(cwd, sizeof cwd)) root = std::string(cwd) + "/" + root;
  }
  return cleanPath(root);
}

// readlink without a size limit guess; "" with ok=false on failure.
bool readLink(const std::string& path, std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    // A result that fills the buffer may be truncated, so only n strictly below the size counts as
    // complete; otherwise the buffer doubles from 256 to 512 and so on.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      out = std::move(buf);
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Catalogue::Catalogue(std::string root) : root_(absoluteClean(std::move(root))) {}

std::string Catalogue::appPath(std::string_view name) const {
  std::string p = root_;
  // Avoids a double slash when the root is "/": "/" plus "wps" gives "/wps".
  if (p != "/") p += '/';
  p += name;
  return p;
}

std::expected<Fd, int> Catalogue::openAppDir(std::string_view name) const {
  // The root is opened afresh on each call and closed when root leaves scope, after openDirLanding
  // has resolved name beneath it.
  Fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(errno);
  return beneath::openDirLanding(root.get(), name);
}

std::string workNamePrefix(std::string_view kind, std::string_view name) {
  std::string n(kWorkPrefix);
  n += kind;
  n += '-';
  n += name;
  n += '-';
  return n;
}

void Catalogue::ensureDefaultLink() const {
  const auto link = defaultLinkPath();
  struct stat st;
  // Because this is lstat, an existing link, even a dangling one, or any other entry named default
  // is left alone.
  if (::lstat(link.c_str(), &st) == 0) return;  // any kind, a dangling link too
  const auto wps = appPath(kFallbackApp);
  if (!IsDirExist(wps)) return;
  (void)mkdirAll(root_, 0755);
  while (::symlink(wps.c_str(), link.c_str()) != 0 && errno == EINTR) {
  }
}

std::string Catalogue::defaultTargetLastName(std::string_view target) const {
  // Example with root /apps: the target "wps" joins to /apps/wps and gives "wps"; "/apps" itself
  // fails the size check, and "/opt/x" fails the prefix check.
  std::string p = target.starts_with('/') ? cleanPath(target) : joinPath(root_, target);
  const std::string prefix = root_ == "/" ? "/" : root_ + "/";
  if (!p.starts_with(prefix) || p.size() <= prefix.size()) return "";
  return baseName(p);
}

std::string Catalogue::resolveDefaultTargetName() const {
  ensureDefaultLink();
  std::string target;
  if (!readLink(defaultLinkPath(), target)) return "";
  auto last = defaultTargetLastName(target);
  // After the name rule, the existence check uses the target path itself, not appPath(last).
  if (last.empty() || !isSafeAppName(last)) return "";
  std::string p = target.starts_with('/') ? cleanPath(target) : joinPath(root_, target);
  return IsDirExist(p) ? last : "";
}

std::string Catalogue::setDefaultTarget(std::string_view rawName) const {
  const auto name = trimSpace(rawName);
  if (name.empty()) return "missing name";
  // "default" is refused because the link would then point at itself.
  if (name == kDefaultLink || !isSafeAppName(name)) return "invalid name";
  (void)mkdirAll(root_, 0755);
  if (!IsDirExist(appPath(name))) return "app " + quote(name) + " not found";

  const auto link = defaultLinkPath();
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0) {
    // A real file or directory named default is never replaced; only a link is removed and
    // recreated.
    if (!S_ISLNK(st.st_mode)) return quote(link) + " exists and is not a symlink";
    // ENOENT means the link is already gone, so creation can proceed.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) return pathError("remove", link, errno);
  }
  const auto target = appPath(name);
  int rc;
  while ((rc = ::symlink(target.c_str(), link.c_str())) != 0 && errno == EINTR) {
  }
  if (rc != 0) return "symlink " + target + " " + link + ": " + errnoText(errno);
  return "";
}

std::string Catalogue::preferredExecPath(std::string_view appName) const {
  const auto dir = appPath(appName);
  // The wrapper wins over AppRun when both are executable.
  for (auto file : {kWrapperFile, kAppRunFile}) {
    auto p = dir + "/" + std::string(file);
    if (isExecutableFile(p)) return p;
  }
  return "";
}

LaunchName Catalogue::resolveLaunchAppName(std::string_view appName) const {
  auto name = trimSpace(appName);
  if (name.empty()) {
    name = resolveDefaultTargetName();
    // When no default can be resolved, the result is status 400 with an empty name.
    if (name.empty()) return {"", 400, "missing appname"};
  }
  if (!isSafeAppName(name)) return {"", 400, "invalid appname"};
  return {name, 0, ""};
}

AppList Catalogue::listApps() const {
  ensureDefaultLink();
  AppList out;
  // The default name is read independently of the listing, so it can name an app that is left out
  // of apps for lack of a launch file.
  out.defaultName = resolveDefaultTargetName();

  // Names relative to one open directory keep each lookup to a component or two
  // instead of walking the whole root path for every entry.
  DIR* d = ::opendir(root_.c_str());
  if (!d) return out;
  const int rootFd = ::dirfd(d);
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(d)) entries.emplace_back(e->d_name, e->d_type);
  // Sorting the pairs orders them by name, so the list comes out in byte order whatever order
  // readdir used.
  std::sort(entries.begin(), entries.end());

  auto executableAt = [rootFd](const std::string& rel) {
    struct stat st;
    return ::fstatat(rootFd, rel.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  for (auto& [name, type] : entries) {
    // ".", "..", the default link and work entries containing "~" are all skipped here.
    if (name == kDefaultLink || !isSafeAppName(name)) continue;
    // When d_type is not DT_DIR (for example DT_UNKNOWN or DT_LNK), fstatat follows links, so a
    // link to a directory is listed too.
    if (type != DT_DIR) {
      struct stat st;
      if (::fstatat(rootFd, name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    std::string exec;
    for (auto file : {kWrapperFile, kAppRunFile}) {
      if (executableAt(name + "/" + std::string(file))) {
        // The check is relative to rootFd, but the reported exec path is absolute and built
        // through appPath.
        exec = appPath(name) + "/" + std::string(file);
        break;
      }
    }
    if (exec.empty()) continue;
    out.apps.push_back({std::move(name), std::move(exec)});
  }
  ::closedir(d);
  return out;
}

}  // namespace zel::apps
