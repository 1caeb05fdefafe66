// /app/delete and /app/wrapper: changing an installed app after the fact.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "apps/handlers.h"
#include "apps/wrapper_json.h"
#include "core/beneath.h"
#include "core/files.h"
#include "core/log.h"
#include "core/quote.h"
#include "http/reply.h"

namespace zel::apps {

namespace {

constexpr std::string_view kWrapperTemplate =
    "#!/bin/bash\n"
    "set -e\n"
    "\n"
    "# Auto-generated AppRun.wrapper\n"
    "# You can edit this file to customize app launch behavior.\n"
    "exec \"$(dirname \"$0\")/AppRun\" \"$@\"\n";
static_assert(kWrapperTemplate.size() == 146);

constexpr std::uint64_t kWrapperBodyLimit = 1 << 20;

// The entry name of dir itself (a file, a link or an empty directory; a link's
// target is never touched); 0 or the errno that tells why not.
int removeEntry(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0) return 0;
  int e = errno;
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return 0;
  return errno != ENOTDIR ? errno : e;
}

// The file name of the wrapper inside the app directory.
const char* wrapperName() { return kWrapperFile.data(); }

// Appends everything fd holds to content; "" or the read error.
std::string readAll(int fd, const std::string& path, std::string& content) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path, errno);
    if (n == 0) return "";
    content.append(buf, static_cast<size_t>(n));
  }
}

// Removes the default link when it names the app being deleted. True when the
// link was removed here or was already gone by then.
bool clearDefaultFor(const Catalogue& cat, const std::string& name) {
  const auto link = cat.defaultLinkPath();
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
  target.resize(static_cast<size_t>(n));
  if (cat.defaultTargetLastName(target) != name) return false;
  return ::unlink(link.c_str()) == 0 || errno == ENOENT;
}

void handleDelete(const Catalogue& cat, http::Request& req, http::Response& res) {
  http::logRequest(req);
  if (!http::checkMethod(req, res, {"DELETE", "POST"})) return;
  const auto name = trimSpace(req.param("name"));
  if (name.empty()) {
    ZLOG(main, warn, "/app/delete rejected: missing name");
    http::sendText(res, 400, "missing name");
    return;
  }
  if (name == kDefaultLink || !isSafeAppName(name)) {
    ZLOG(main, warn, "/app/delete rejected: invalid name={}", quote(name));
    http::sendText(res, 400, "invalid name");
    return;
  }
  const auto dir = cat.appPath(name);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      ZLOG(main, warn, "/app/delete rejected: app not found name={}", quote(name));
      http::sendText(res, 404, "app " + quote(name) + " not found");
      return;
    }
    auto err = pathError("lstat", dir, errno);
    ZLOG(main, warn, "/app/delete stat failed: name={} err={}", quote(name), err);
    http::sendText(res, 502, "stat failed: " + err);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    ZLOG(main, warn, "/app/delete rejected: symlink app dir name={}", quote(name));
    http::sendText(res, 400, "refuse to delete symlink app dir");
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    ZLOG(main, warn, "/app/delete rejected: app path not dir name={}", quote(name));
    http::sendText(res, 400, "app path is not a dir");
    return;
  }
  const bool defaultCleared = clearDefaultFor(cat, name);
  // One rename takes the whole app out of sight, so nobody ever lists or
  // launches half of it, even when the removal below is cut short: start-up
  // removes a tombstone that a crash left behind.
  const auto tomb = cat.appPath(workNamePrefix("delete", name) + randomSuffix());
  if (const int e = renameNoReplace(dir, tomb); e != 0) {
    if (e == ENOENT) {
      ZLOG(main, warn, "/app/delete rejected: app not found name={}", quote(name));
      http::sendText(res, 404, "app " + quote(name) + " not found");
      return;
    }
    auto err = "rename " + dir + " " + tomb + ": " + errnoText(e);
    ZLOG(main, warn, "/app/delete failed: name={} err={}", quote(name), err);
    http::sendText(res, 502, "delete failed: " + err);
    return;
  }
  if (auto err = removeAll(tomb); !err.empty()) {
    ZLOG(main, warn, "/app/delete failed: name={} err={}", quote(name), err);
    http::sendText(res, 502, "delete failed: " + err);
    return;
  }
  ZLOG(main, info, "/app/delete success: name={} defaultCleared={}", quote(name), defaultCleared);
  nlohmann::ordered_json body{{"default_cleared", defaultCleared}, {"deleted", true}, {"name", name}};
  http::sendJSON(res, 200, body);
}

// The first JSON value of the body as the wrapper record; its "content" member is
// matched without regard to case. nullopt when the body is not such a record.
std::optional<std::string> wrapperContent(http::Request& req) {
  req.limitBody(kWrapperBodyLimit);
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = req.readBody(buf, sizeof buf);
    if (!n) break;  // the limit: what arrived so far must hold the whole value
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return readWrapperJSON(body);
}

void handleWrapper(const Catalogue& cat, http::Request& req, http::Response& res) {
  http::logRequest(req);
  const auto name = trimSpace(req.param("appname"));
  if (name.empty()) {
    ZLOG(main, warn, "/app/wrapper rejected: missing appname");
    http::sendText(res, 400, "missing appname");
    return;
  }
  if (!isSafeAppName(name)) {
    ZLOG(main, warn, "/app/wrapper rejected: invalid appname={}", quote(name));
    http::sendText(res, 400, "invalid appname");
    return;
  }
  // Links into the app's directory (the default link among them) are fine;
  // one that lands outside the apps root is not the app's to edit.
  const auto dir = cat.appPath(name);
  auto app = cat.openAppDir(name);
  if (!app && app.error() == EXDEV) {
    ZLOG(main, warn, "/app/wrapper rejected: app dir outside the apps root appname={}", quote(name));
    http::sendText(res, 400, "app " + quote(name) + " lies outside the apps root");
    return;
  }
  if (!app) {
    ZLOG(main, warn, "/app/wrapper rejected: app not found appname={} err={}", quote(name),
         pathError("stat", dir, app.error()));
    http::sendText(res, 400, "app " + quote(name) + " not found");
    return;
  }
  const auto& m = req.method();
  if (m != "GET" && m != "POST" && m != "DELETE") {
    ZLOG(main, info, "/app/wrapper rejected: method={} appname={}", m, quote(name));
    http::sendEmpty(res, 405);
    return;
  }
  const auto path = dir + "/" + std::string(kWrapperFile);
  // The wrapper may be a link, but only to a file of the app itself.
  auto outside = [&] {
    ZLOG(main, warn, "/app/wrapper rejected: wrapper outside the app dir appname={} path={}", quote(name),
         quote(path));
    http::sendText(res, 400, quote(path) + " leads outside the app directory");
  };

  if (m == "GET") {
    std::string content;
    bool exists = true;
    // O_NONBLOCK: a FIFO planted there must not hold the request forever.
    auto fd = beneath::open(app->get(), wrapperName(), O_RDONLY | O_NONBLOCK);
    if (!fd && fd.error() == EXDEV) return outside();
    if (!fd && fd.error() == ENOENT) {
      exists = false;
      content = kWrapperTemplate;
    } else if (!fd) {
      http::sendText(res, 502, "read wrapper failed: " + pathError("open", path, fd.error()));
      return;
    } else if (auto err = readAll(fd->get(), path, content); !err.empty()) {
      http::sendText(res, 502, "read wrapper failed: " + err);
      return;
    }
    ZLOG(main, debug, "/app/wrapper get: appname={} path={} exists={}", quote(name), quote(path), exists);
    nlohmann::ordered_json body{
        {"appname", name}, {"content", content}, {"exists", exists}, {"path", path}, {"template", !exists}};
    http::sendJSON(res, 200, body);
    return;
  }

  if (m == "POST") {
    auto content = wrapperContent(req);
    if (!content) {
      ZLOG(main, warn, "/app/wrapper save rejected: appname={} invalid json", quote(name));
      http::sendText(res, 400, "invalid json body");
      return;
    }
    std::string text;
    text.reserve(content->size() + 1);
    for (size_t i = 0; i < content->size(); ++i) {
      if ((*content)[i] == '\r' && i + 1 < content->size() && (*content)[i + 1] == '\n') continue;
      text += (*content)[i];
    }
    if (text.empty()) {
      ZLOG(main, warn, "/app/wrapper save rejected: appname={} empty content", quote(name));
      http::sendText(res, 400, "empty content");
      return;
    }
    if (text.back() != '\n') text += '\n';
    std::string err;
    auto fd = beneath::open(app->get(), wrapperName(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0755);
    if (!fd && fd.error() == EXDEV) return outside();
    if (!fd) {
      err = pathError("open", path, fd.error());
    } else {
      err = writeAll(fd->get(), text, path);
      // On the descriptor: the very file written, whatever happens to the name.
      if (err.empty()) (void)::fchmod(fd->get(), 0755);
      if (::close(fd->release()) != 0 && err.empty()) err = pathError("close", path, errno);
    }
    if (!err.empty()) {
      ZLOG(main, warn, "/app/wrapper save failed: appname={} path={} err={}", quote(name), quote(path), err);
      http::sendText(res, 502, "write wrapper failed: " + err);
      return;
    }
    ZLOG(main, info, "/app/wrapper saved: appname={} path={} bytes={}", quote(name), quote(path), text.size());
    nlohmann::ordered_json body{{"appname", name}, {"path", path}, {"saved", true}};
    http::sendJSON(res, 200, body);
    return;
  }

  // DELETE: look through links (beneath only), then remove the entry itself.
  bool existed = true;
  if (auto look = beneath::open(app->get(), wrapperName(), O_PATH); !look) {
    if (look.error() == EXDEV) return outside();
    if (look.error() != ENOENT) {
      auto err = pathError("stat", path, look.error());
      ZLOG(main, warn, "/app/wrapper delete failed during stat: appname={} path={} err={}", quote(name),
           quote(path), err);
      http::sendText(res, 502, "stat wrapper failed: " + err);
      return;
    }
    existed = false;
  }
  if (existed) {
    if (int e = removeEntry(app->get(), wrapperName()); e != 0 && e != ENOENT) {
      auto err = pathError("remove", path, e);
      ZLOG(main, warn, "/app/wrapper delete failed: appname={} path={} err={}", quote(name), quote(path), err);
      http::sendText(res, 502, "delete wrapper failed: " + err);
      return;
    }
  }
  ZLOG(main, info, "/app/wrapper deleted: appname={} path={} existed={}", quote(name), quote(path), existed);
  nlohmann::ordered_json body{{"appname", name}, {"deleted", true}, {"existed", existed}, {"path", path}};
  http::sendJSON(res, 200, body);
}

}  // namespace

void addEditRoutes(http::Routes& routes, CataloguePtr cat) {
  routes.add("/app/delete", [cat](http::Request& req, http::Response& res) { handleDelete(*cat, req, res); });
  routes.add("/app/wrapper", [cat](http::Request& req, http::Response& res) { handleWrapper(*cat, req, res); });
}

}  // namespace zel::apps
