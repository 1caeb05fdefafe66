#include "apps/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "apps/copy.h"
#include "apps/handlers.h"
#include "core/beneath.h"
#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/quote.h"
#include "http/reply.h"

namespace zel::apps {

namespace {

// Reads what is left of a part so that the reader is positioned after it.
struct DrainOnExit {
  http::MultipartPart* part;
  ~DrainOnExit() {
    char buf[16 * 1024];
    for (;;) {
      auto n = part->read(buf, sizeof buf);
      if (!n || *n == 0) return;
    }
  }
};


// Runs the AppImage's self-extraction in dir; "" or the failure message.
std::string extract(const std::string& appImage, const std::string& dir) {
  proc::Options opts;
  opts.cwd = dir;
  opts.output = proc::Output::Combined;
  auto exit = proc::run({appImage, "--appimage-extract"}, opts);
  if (!exit) return exit.error();
  if (exit->ok()) return "";
  auto out = trimSpace(exit->out);
  return out.empty() ? exit->errorText() : out;
}

struct Reply {
  unsigned status = 200;
  std::string body;
  bool isJSON = false;
  nlohmann::ordered_json value;
  static Reply text(unsigned status, std::string body) { return {status, std::move(body), false, {}}; }
  static Reply json(nlohmann::ordered_json v) { return {200, "", true, std::move(v)}; }
};

// Steps from the upload temp dir to the rename; the temp and staging
// directories are removed when this returns, on every way out.
Reply installUpload(const Catalogue& cat, http::Request& req, const std::string& name, const std::string& boundary) {
  const auto appDir = cat.appPath(name);
  struct stat st;
  auto tmp = TempDir::make(tempRoot(), kUploadTempPrefix);
  if (!tmp) {
    ZLOG(main, info, "/app/install create temp dir failed: name={} err={}", quote(name), tmp.error());
    return Reply::text(502, "create temp dir failed");
  }
  ZLOG(main, debug, "/app/install temp dir: name={} tmpDir={}", quote(name), quote(tmp.path()));

  const auto appImage = tmp.path() + "/appimage.AppImage";
  std::string sourceFile;
  std::int64_t sourceBytes = 0;
  {
    http::MultipartReader reader(req.body(), boundary);
    auto err = saveMultipartFile(appImage, reader, static_cast<std::int64_t>(kMaxUpload), &sourceFile, &sourceBytes);
    if (!err.empty()) {
      ZLOG(main, warn, "/app/install save multipart failed: name={} err={}", quote(name), err);
      return Reply::text(400, err);
    }
  }
  ZLOG(main, info, "/app/install upload received: name={} file={} bytes={}", quote(name), quote(sourceFile),
       sourceBytes);

  if (::chmod(appImage.c_str(), 0755) != 0) {
    auto err = pathError("chmod", appImage, errno);
    ZLOG(main, warn, "/app/install chmod failed: path={} err={}", quote(appImage), err);
    return Reply::text(502, "chmod failed: " + err);
  }
  if (auto err = extract(appImage, tmp.path()); !err.empty()) {
    ZLOG(main, info, "/app/install extract failed: name={} err={}", quote(name), err);
    return Reply::text(400, "extract failed: " + err);
  }
  const auto tree = tmp.path() + "/squashfs-root";
  if (!IsDirExist(tree)) {
    ZLOG(main, warn, "/app/install extract validation failed: name={} err={}", quote(name),
         "squashfs-root not found");
    return Reply::text(400, "extract failed: squashfs-root not found");
  }

  // Declared after tmp, so it is removed first on the way out. Its name fails
  // the app-name rule: nobody lists or launches a half-copied app, and
  // start-up removes one that a crash left behind.
  auto staging = TempDir::make(cat.root(), workNamePrefix("install", name));
  if (!staging) {
    ZLOG(main, warn, "/app/install create staging dir failed: name={} err={}", quote(name), staging.error());
    return Reply::text(502, "create staging dir failed");
  }
  ZLOG(main, debug, "/app/install staging dir: name={} stagingDir={}", quote(name), quote(staging.path()));

  if (auto err = copyDir(tree, staging.path()); !err.empty()) {
    ZLOG(main, warn, "/app/install copy files failed: name={} err={}", quote(name), err);
    return Reply::text(502, "copy files failed: " + err);
  }
  // AppRun may be a link (often into usr/bin), but only to a file of the app:
  // the execute bits must never land on a file elsewhere.
  const auto appRun = staging.path() + "/" + std::string(kAppRunFile);
  std::string appRunErr;
  Fd appRunFd;
  if (Fd dir(::open(staging.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); !dir) {
    appRunErr = pathError("open", staging.path(), errno);
  } else if (auto fd = beneath::open(dir.get(), kAppRunFile, O_RDONLY | O_NONBLOCK); !fd) {
    if (fd.error() == EXDEV) {
      ZLOG(main, warn, "/app/install invalid appimage: name={} err={}", quote(name),
           appRun + " leads outside the app directory");
      return Reply::text(400, "invalid appimage: AppRun leads outside the app directory");
    }
    appRunErr = pathError("stat", appRun, fd.error());
  } else if (::fstat(fd->get(), &st) != 0) {
    appRunErr = pathError("stat", appRun, errno);
  } else if (S_ISDIR(st.st_mode)) {
    appRunErr = appRun + " is a directory";
  } else {
    appRunFd = std::move(*fd);
  }
  if (!appRunErr.empty()) {
    ZLOG(main, warn, "/app/install invalid appimage: name={} err={}", quote(name), appRunErr);
    return Reply::text(400, "invalid appimage: AppRun not found");
  }
  (void)::fchmod(appRunFd.get(), (st.st_mode & 07777) | 0111);

  if (const int e = renameNoReplace(staging.path(), appDir); e != 0) {
    // Another install of the name finished first: the same answer as when the
    // name was taken before this one began.
    if (e == EEXIST || e == ENOTEMPTY) {
      ZLOG(main, info, "/app/install rejected: app already exists name={}", quote(name));
      return Reply::text(409, "app " + quote(name) + " already exists");
    }
    auto err = "rename " + staging.path() + " " + appDir + ": " + errnoText(e);
    ZLOG(main, warn, "/app/install finalize failed: name={} err={}", quote(name), err);
    return Reply::text(502, "install failed: " + err);
  }
  staging.release();

  const auto exec = cat.preferredExecPath(name);
  ZLOG(main, info, "/app/install success: name={} dir={} exec={} source={} bytes={}", quote(name), quote(appDir),
       quote(exec), quote(sourceFile), sourceBytes);
  return Reply::json(nlohmann::ordered_json{{"dir", appDir},
                                            {"exec", exec},
                                            {"name", name},
                                            {"source_bytes", sourceBytes},
                                            {"source_file", sourceFile}});
}

void handleInstall(const Catalogue& cat, http::Request& req, http::Response& res) {
  http::logRequest(req);
  if (!http::checkMethod(req, res, {"POST"})) return;
  const auto name = trimSpace(req.param("name"));
  if (name.empty()) {
    ZLOG(main, warn, "/app/install rejected: missing name");
    http::sendText(res, 400, "missing name");
    return;
  }
  if (name == kDefaultLink || !isSafeAppName(name)) {
    ZLOG(main, warn, "/app/install rejected: invalid name={}", quote(name));
    http::sendText(res, 400, "invalid name");
    return;
  }
  (void)mkdirAll(cat.root(), 0755);
  const auto appDir = cat.appPath(name);
  struct stat st;
  if (::lstat(appDir.c_str(), &st) == 0) {
    // Refused before any of the body is read: a client waiting on
    // "Expect: 100-continue" never sends it.
    ZLOG(main, info, "/app/install rejected: app already exists name={}", quote(name));
    http::sendText(res, 409, "app " + quote(name) + " already exists");
    return;
  }

  req.limitBody(kMaxUpload);
  auto boundary = http::multipartBoundary(req.header("Content-Type"));
  if (!boundary) {
    http::sendText(res, 400, "invalid multipart request");
    return;
  }
  // Every temporary directory is gone before the reply goes out.
  auto reply = installUpload(cat, req, name, *boundary);
  if (reply.isJSON) {
    http::sendJSON(res, 200, reply.value);
  } else {
    http::sendText(res, reply.status, reply.body);
  }
}

}  // namespace

std::string saveMultipartFile(const std::string& dst, http::MultipartReader& reader, std::int64_t limit,
                              std::string* savedFilename, std::int64_t* savedBytes) {
  http::MultipartPart* part = nullptr;
  for (;;) {
    auto p = reader.nextPart();
    if (!p) return "read multipart failed: " + p.error();
    if (!*p) return "missing file";
    if ((*p)->formName() == "file") {
      part = *p;
      break;
    }
  }
  if (savedFilename) *savedFilename = part->fileName();
  DrainOnExit drain{part};

  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "create temp file failed: " + pathError("open", dst, errno);

  static constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  std::int64_t copied = 0;
  std::string err;
  // One byte more than the limit tells a file that is too large.
  const std::int64_t want = limit < 0 ? 0 : limit + 1;
  bool end = false;
  while (copied < want && !end && err.empty()) {
    // Fill the whole chunk before writing: the part hands out small pieces.
    const size_t n = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kChunk), want - copied));
    size_t have = 0;
    while (have < n) {
      auto got = part->read(buf.get() + have, n - have);
      if (!got) {
        err = got.error();
        break;
      }
      if (*got == 0) {
        end = true;
        break;
      }
      have += *got;
    }
    if (have == 0) break;
    if (auto werr = writeAll(fd, std::string_view(buf.get(), have), dst); !werr.empty()) {
      err = werr;
      break;
    }
    copied += static_cast<std::int64_t>(have);
  }
  if (::close(fd) != 0 && err.empty()) err = pathError("close", dst, errno);
  if (savedBytes) *savedBytes = copied;
  if (!err.empty()) return "save file failed: " + err;
  if (copied > limit) return "file too large";
  return "";
}

void addInstallRoute(http::Routes& routes, CataloguePtr cat) {
  routes.add("/app/install", [cat](http::Request& req, http::Response& res) { handleInstall(*cat, req, res); });
}

}  // namespace zel::apps
