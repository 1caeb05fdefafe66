// The apps root on disk: app names, the default link, launch files and the list of
// installed apps. Nothing is cached: every call reads the file system anew, so apps
// added or removed by other means are seen at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"

namespace zel::apps {

inline constexpr std::string_view kDefaultLink = "default";
inline constexpr std::string_view kFallbackApp = "wps";
inline constexpr std::string_view kWrapperFile = "AppRun.wrapper";
inline constexpr std::string_view kAppRunFile = "AppRun";
// Entries the agent makes in the apps root for its own work (install staging,
// delete tombstones, the office-suite work directory) start with this prefix.
// "~" fails the app-name rule, so list, launch, default and delete never see
// them, and start-up removes whatever a crash left behind.
inline constexpr std::string_view kWorkPrefix = ".zel~";

// One installed app as the client sees it: {"name": …, "exec": …}.
struct AppEntry {
  std::string name;
  std::string exec;
};

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", neither "." nor "..".
bool isSafeAppName(std::string_view v);

// After following links: exists, is not a directory, has an execute bit.
bool isExecutableFile(const std::string& p);

struct LaunchName {
  std::string name;  // valid when status == 0
  unsigned status = 0;
  std::string error;
};

struct AppList {
  std::vector<AppEntry> apps;
  std::string defaultName;
};

class Catalogue {
 public:
  // root is made absolute and clean, since link targets are written and
  // compared as absolute paths.
  explicit Catalogue(std::string root);

  const std::string& root() const { return root_; }
  // <root>/<name>, the name taken as is.
  std::string appPath(std::string_view name) const;
  std::string defaultLinkPath() const { return appPath(kDefaultLink); }
  // The app's directory with links followed (the default link included), as
  // long as it lands strictly beneath the apps root: EXDEV otherwise. An O_PATH
  // descriptor to resolve the app's own files beneath; the errno on failure.
  std::expected<Fd, int> openAppDir(std::string_view name) const;

  // Points "default" at "wps" when there is no "default" entry at all and "wps"
  // is a directory. Silent on every failure.
  void ensureDefaultLink() const;
  // The default app's name, "" when the link is missing, dangling, outside the
  // root or names something that is not a valid app directory.
  std::string resolveDefaultTargetName() const;
  // "" on success, else the error text.
  std::string setDefaultTarget(std::string_view name) const;
  // AppRun.wrapper when executable, else AppRun; "" when neither qualifies.
  std::string preferredExecPath(std::string_view appName) const;
  // The stripped name (or the default app when empty) checked by the name rule.
  LaunchName resolveLaunchAppName(std::string_view appName) const;
  AppList listApps() const;

  // The app name that a default link target text designates, or "" when it lies
  // outside the root. Lexical only: the target need not exist.
  std::string defaultTargetLastName(std::string_view target) const;

 private:
  std::string root_;
};

// The start of a name for the agent's own work in the apps root: the work
// prefix, the kind ("install", "delete") and the app name, to which a random
// suffix is added.
std::string workNamePrefix(std::string_view kind, std::string_view name);

// Makes dir and its missing parents with mode (before the umask). "" or the
// failing element's "mkdir <path>: <reason>".
std::string mkdirAll(const std::string& dir, unsigned mode);

}  // namespace zel::apps
