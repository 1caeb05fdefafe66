#include "relay/drop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/quote.h"

namespace zel::relay {

std::string normalizeClientID(std::string_view id) {
  std::string s(id);
  if (!s.empty()) s.back() = '0';
  return s;
}

std::string pathToLinux(std::string_view windowsPath) {
  std::string s(windowsPath);
  std::replace(s.begin(), s.end(), '\\', '/');
  return cleanPath(s);
}

std::string sharePrefix(const Settings& settings) {
  const std::string share = settings.clientShare();
  std::string byid = share + "/.byid/";
  if (IsDirExist(byid)) return byid;
  const char* uid = std::getenv("VORNEKA_APP_DEPLOY_UID");
  std::string deployed = share + "/" + (uid ? uid : "") + "/.byid/";
  if (IsDirExist(deployed)) return deployed;
  return share + "/";
}

namespace {

// The path with every link resolved, or "" with errno set.
std::string resolved(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return "";
  std::string s = r;
  std::free(r);
  return s;
}

}  // namespace

std::expected<void, std::string> DoDrop(const Settings& settings, std::string_view clientID,
                                        const std::vector<std::string>& files, std::string_view wid) {
  // Without a real id the client's directory would be the whole share, or a
  // directory of dots that names no client.
  if (clientID.find_first_not_of('.') == std::string_view::npos)
    return std::unexpected("invalid client id " + quote(clientID));
  const std::string id = normalizeClientID(clientID);
  const std::string prefix = sharePrefix(settings);
  const std::string shareDir = cleanPath(prefix);
  const std::string clientDir = joinPath(prefix, id);

  ZLOG(xdnd, info, "DROP to {} \n", wid);

  std::vector<std::string> argv{settings.toolsDir() + "/drop"};
  argv.reserve(files.size() + 1);
  std::string realClientDir;
  for (const auto& file : files) {
    const std::string target = joinPath(prefix, id, pathToLinux(file));
    ZLOG(xdnd, info, "DROP convert {} to {}", quote(file), quote(target));

    // A NUL would cut the path short where the file system and the tool read it,
    // after the containment check below has seen the whole text.
    if (id.find('\0') != std::string::npos)
      return std::unexpected("client id " + quote(clientID) + " holds a NUL byte");
    if (file.find('\0') != std::string::npos)
      return std::unexpected("client path " + quote(file) + " holds a NUL byte");
    if (!isWithin(clientDir, shareDir) || !isWithin(target, clientDir))
      return std::unexpected("target path " + quote(target) + " is outside the client directory " +
                             quote(clientDir));

    struct stat st {};
    std::string real;
    if (::stat(target.c_str(), &st) != 0 || (real = resolved(target)).empty()) {
      std::string err = pathError("stat", target, errno);
      ZLOG(xdnd, error, "target file {} isn't exists, err:{}", quote(target), err);
      return std::unexpected(err);
    }
    // The text stays inside; a link in the share must not lead elsewhere.
    if (realClientDir.empty()) realClientDir = resolved(clientDir);
    if (realClientDir.empty() || !isWithin(real, realClientDir))
      return std::unexpected("target path " + quote(target) + " leads to " + quote(real) +
                             ", outside the client directory " + quote(clientDir));
    argv.push_back(target);
  }

  proc::Options opts;
  opts.setEnv = {{"TARGET_WINDOW_ID", std::string(wid)}};
  opts.output = proc::Output::Inherit;
  auto run = proc::run(argv, opts);
  if (!run) return std::unexpected(run.error());
  if (!run->ok()) return std::unexpected(run->errorText());
  return {};
}

}  // namespace zel::relay
