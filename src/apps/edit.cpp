// /app/delete and /app/wrapper: changing an installed app after the fact.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "apps/handlers.h"
#include "apps/wrapper_json.h"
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

// A file, a link or an empty directory; 0 or the errno that tells why not.
int removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 0;
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return 0;
  return errno != ENOTDIR ? errno : e;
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
  if (auto err = removeAll(dir); !err.empty()) {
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
  const auto dir = cat.appPath(name);
  struct stat st;
  std::string statErr;
  if (::stat(dir.c_str(), &st) != 0) {
    statErr = pathError("stat", dir, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    statErr = dir + " is not a directory";
  }
  if (!statErr.empty()) {
    ZLOG(main, warn, "/app/wrapper rejected: app not found appname={} err={}", quote(name), statErr);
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

  if (m == "GET") {
    std::string content;
    bool exists = true;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      exists = false;
      content = kWrapperTemplate;
    } else if (fd < 0) {
      http::sendText(res, 502, "read wrapper failed: " + pathError("open", path, errno));
      return;
    } else {
      char buf[16 * 1024];
      std::string err;
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = pathError("read", path, errno);
          break;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      if (!err.empty()) {
        http::sendText(res, 502, "read wrapper failed: " + err);
        return;
      }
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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
      err = pathError("open", path, errno);
    } else {
      std::string_view rest = text;
      while (!rest.empty()) {
        ssize_t w = ::write(fd, rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          err = pathError("write", path, errno);
          break;
        }
        rest.remove_prefix(static_cast<size_t>(w));
      }
      if (::close(fd) != 0 && err.empty()) err = pathError("close", path, errno);
    }
    if (!err.empty()) {
      ZLOG(main, warn, "/app/wrapper save failed: appname={} path={} err={}", quote(name), quote(path), err);
      http::sendText(res, 502, "write wrapper failed: " + err);
      return;
    }
    (void)::chmod(path.c_str(), 0755);
    ZLOG(main, info, "/app/wrapper saved: appname={} path={} bytes={}", quote(name), quote(path), text.size());
    nlohmann::ordered_json body{{"appname", name}, {"path", path}, {"saved", true}};
    http::sendJSON(res, 200, body);
    return;
  }

  // DELETE
  bool existed = true;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      auto err = pathError("stat", path, errno);
      ZLOG(main, warn, "/app/wrapper delete failed during stat: appname={} path={} err={}", quote(name),
           quote(path), err);
      http::sendText(res, 502, "stat wrapper failed: " + err);
      return;
    }
    existed = false;
  }
  if (existed) {
    if (int e = removePath(path); e != 0 && e != ENOENT) {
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
