/*
 * Runs at start-up and deletes two kinds of leftovers: entries in the apps root whose names start
 * with kWorkPrefix, and upload temp directories named with kUploadTempPrefix that belong to the
 * agent's effective user. Each removal is logged; a failure is logged and the sweep goes on.
 */
#include "apps/leftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apps/catalogue.h"
#include "apps/install.h"
#include "core/files.h"
#include "core/log.h"
#include "core/quote.h"

namespace zel::apps {

namespace {

// Returns bare names, not paths, in readdir order; a directory that cannot be opened gives an
// empty list.
std::vector<std::string> namesStartingWith(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d))
    if (std::string_view(e->d_name).starts_with(prefix)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// Errors are logged at error level and success at warn level; nothing is returned, so one failure
// never stops the loop.
void remove(const std::string& path) {
  if (auto err = removeAll(path); !err.empty()) {
    ZLOG(main, error, "start-up could not remove leftover {}: {}", quote(path), err);
    return;
  }
  ZLOG(main, warn, "start-up removed leftover {}", quote(path));
}

}  // namespace

void removeLeftovers(const Settings& settings) {
  const Catalogue cat(settings.appsRoot());
  for (const auto& n : namesStartingWith(cat.root(), kWorkPrefix)) remove(cat.appPath(n));

  // The temp directory is shared with everyone: only directories of the
  // agent's own user are its uploads.
  const auto tmp = tempRoot();
  for (const auto& n : namesStartingWith(tmp, kUploadTempPrefix)) {
    const auto path = tmp + "/" + n;
    struct stat st;
    // lstat rather than stat, so a link with the prefix is neither followed nor taken for a
    // directory. An entry gone since the listing fails lstat and is skipped.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) remove(path);
  }
}

}  // namespace zel::apps
