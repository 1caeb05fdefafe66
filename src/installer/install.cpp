#include "installer/install.h"

#include <fcntl.h>
#include <glib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <expected>
#include <memory>
#include <utility>

#include "apps/catalogue.h"
#include "apps/copy.h"
#include "core/files.h"
#include "core/log.h"
#include "core/process.h"
#include "core/quote.h"
#include "installer/state.h"
#include "relay/client.h"

namespace zel::installer {

namespace {

// One read of the body, written and counted as it came.
constexpr std::size_t kBlock = 32 * 1024;

std::string renameError(const std::string& from, const std::string& to, int err) {
  return "rename " + from + " " + to + ": " + errnoText(err);
}

// The configured digest in lower case, or why there is none to check against.
std::expected<std::string, std::string> expectedDigest(const InstallConfig& cfg) {
  auto want = trimSpace(cfg.sha256);
  if (want.empty())
    return std::unexpected("ZEL_WPS_SHA256 is not set: refusing to install an unverified download of " + cfg.url +
                           "; set it to the file's SHA-256 digest");
  bool hex = want.size() == 64;
  for (auto& c : want) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) hex = false;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!hex) return std::unexpected("ZEL_WPS_SHA256 is not a SHA-256 digest (64 hex digits): " + quote(cfg.sha256));
  return want;
}

// libcurl takes only the lower-case http_proxy for http URLs: CGI programs get
// HTTP_PROXY from a request's "Proxy:" header. The agent is no CGI program, and
// containers often set only the upper-case form, so it serves when the other is unset.
std::string httpProxyFallback(const std::string& url) {
  if (url.size() < 7 || ::strncasecmp(url.c_str(), "http://", 7) != 0) return "";
  const char* lower = std::getenv("http_proxy");
  if (lower && *lower) return "";
  const char* upper = std::getenv("HTTP_PROXY");
  return upper && *upper ? upper : "";
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct ChecksumFree {
  void operator()(GChecksum* c) const { g_checksum_free(c); }
};

// Streams the reply's body into a fresh file, hashing and counting every block.
class DownloadSink : public relay::FetchSink {
 public:
  DownloadSink(wechatInstallState& state, const std::string& dest)
      : state_(state), dest_(dest), sum_(g_checksum_new(G_CHECKSUM_SHA256)) {}

  void onHead(std::string_view statusText, std::int64_t contentLength) override {
    int code = 0;
    std::from_chars(statusText.data(), statusText.data() + statusText.size(), code);
    if (code < 200 || code > 299) {
      error = "download failed: " + std::string(statusText);
      return;
    }
    ZLOG(main, debug, "wechat AppImage download response: status={} contentLength={}", statusText, contentLength);
    if (contentLength > 0) state_.setTotal(contentLength);
    // Fresh in the private work directory: never an existing file, never a link.
    file.fd = ::open(dest_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file.fd < 0) error = pathError("open", dest_, errno);
  }

  bool onData(std::string_view data) override {
    if (!error.empty() || file.fd < 0) return false;
    for (std::size_t off = 0; off < data.size();) {
      ssize_t w = ::write(file.fd, data.data() + off, data.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        error = pathError("write", dest_, errno);
        return false;
      }
      off += static_cast<std::size_t>(w);
    }
    g_checksum_update(sum_.get(), reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
    state_.addDownloaded(static_cast<std::int64_t>(data.size()));
    return true;
  }

  bool cancelled() override { return false; }

  std::string digest() const { return g_checksum_get_string(sum_.get()); }

  FdCloser file;
  std::string error;  // what stopped the download on our side

 private:
  wechatInstallState& state_;
  const std::string& dest_;
  std::unique_ptr<GChecksum, ChecksumFree> sum_;
};

}  // namespace

std::string downloadWechatAppImage(wechatInstallState& state, const std::string& dest) {
  const auto& cfg = state.config();
  state.setStage("downloading");
  ZLOG(main, info, "wechat AppImage download started: url={} dest={}", cfg.url, dest);
  auto want = expectedDigest(cfg);
  if (!want) return want.error();

  DownloadSink sink(state, dest);
  relay::FetchOptions opts;
  opts.blockSize = kBlock;
  opts.proxy = httpProxyFallback(cfg.url);
  auto r = relay::fetch(cfg.url, sink, opts);
  if (!sink.error.empty()) return sink.error;
  if (!r.error.empty()) return r.error;
  if (sink.file.fd < 0) return "download failed: no reply";

  if (::fsync(sink.file.fd) != 0) return pathError("fsync", dest, errno);
  // Nothing downloaded is made executable, let alone run, before this check.
  if (auto got = sink.digest(); got != *want)
    return "sha256 mismatch: " + dest + " has " + got + ", ZEL_WPS_SHA256 expects " + *want;
  if (::fchmod(sink.file.fd, 0755) != 0) return pathError("chmod", dest, errno);
  // Closed before it runs: a file open for writing cannot be executed.
  const int fd = std::exchange(sink.file.fd, -1);
  if (::close(fd) != 0) return pathError("close", dest, errno);
  ZLOG(main, info, "wechat AppImage download finished: dest={} downloaded={}", dest, state.snapshot().downloaded);
  return "";
}

// No partly removed app is ever visible: the former one leaves in one rename and
// the new one arrives in another. A crash between the two leaves no "wps" at all,
// and the former tree goes with the work directory.
std::string replaceFinalDir(const std::string& tree, const std::string& finalDir, const std::string& workDir) {
  const auto former = workDir + "/former-" + std::string(apps::kFallbackApp);
  bool moved = false;
  if (::rename(finalDir.c_str(), former.c_str()) == 0) {
    moved = true;
  } else if (errno != ENOENT) {
    return renameError(finalDir, former, errno);
  }
  if (const int e = renameNoReplace(tree, finalDir); e != 0) {
    if (moved) {
      if (const int back = renameNoReplace(former, finalDir); back != 0)
        ZLOG(main, warn, "wechat install former app not restored: {}", renameError(former, finalDir, back));
    }
    return renameError(tree, finalDir, e);
  }
  return "";
}

std::string extractAppImage(const std::string& workDir, const std::string& appImage) {
  ZLOG(main, info, "wechat AppImage extract started: workDir={} appImage={}", workDir, appImage);
  proc::Options opts;
  opts.cwd = workDir;
  opts.output = proc::Output::Combined;
  auto exit = proc::run({appImage, "--appimage-extract"}, opts);
  if (!exit) return "extract failed: " + exit.error();
  if (!exit->ok()) return "extract failed: " + (exit->out.empty() ? exit->errorText() : exit->out);
  const auto appRun = workDir + "/squashfs-root/" + std::string(apps::kAppRunFile);
  struct stat st;
  if (::stat(appRun.c_str(), &st) != 0) return "extract failed: AppRun not found";
  ZLOG(main, info, "wechat AppImage extract finished: workDir={}", workDir);
  return "";
}

std::string ensureWechatWrapper(const std::string& wrapperSource, const std::string& appDir,
                                const std::string& workDir) {
  const auto dst = appDir + "/" + std::string(apps::kWrapperFile);
  ZLOG(main, debug, "wechat wrapper copy: src={} dst={}", wrapperSource, dst);
  // Made in the private work directory and renamed over whatever the tree holds
  // under that name, so a link there is replaced, never written through.
  const auto staged = workDir + "/" + std::string(apps::kWrapperFile);
  if (auto err = apps::copyFile(wrapperSource, staged, 0755); !err.empty()) return err;
  if (::rename(staged.c_str(), dst.c_str()) != 0) return renameError(staged, dst, errno);
  return "";
}

std::string ensureWechatDefaultLink(const std::string& appsRoot, const std::string& appDir) {
  const auto link = appsRoot + "/" + std::string(apps::kDefaultLink);
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0) {
    ZLOG(main, debug, "wechat default link already exists: {}", link);
    return "";
  }
  ZLOG(main, debug, "wechat default link create: {} -> {}", link, appDir);
  int rc;
  while ((rc = ::symlink(appDir.c_str(), link.c_str())) != 0 && errno == EINTR) {
  }
  if (rc != 0) return "symlink " + appDir + " " + link + ": " + errnoText(errno);
  return "";
}

std::string ensureWechatInstall(wechatInstallState& state) {
  const auto& root = state.config().appsRoot;
  ZLOG(main, debug, "wechat install ensure start: root={}", root);
  // Without a digest to check nothing is fetched at all.
  if (auto want = expectedDigest(state.config()); !want) return want.error();
  if (auto err = apps::mkdirAll(root, 0755); !err.empty()) return err;
  // The work directory's name fails the app-name rule: it is never listed or
  // launched, and start-up removes one that a crash left behind.
  auto work = TempDir::make(root, std::string(apps::kWorkPrefix) + "wps-install-");
  if (!work) return work.error();
  ZLOG(main, debug, "wechat install temp dir created: {}", work.path());

  const auto appImage = work.path() + "/" + kWpsAppImage;
  if (auto err = downloadWechatAppImage(state, appImage); !err.empty()) return err;
  state.setStage("extracting");
  if (auto err = extractAppImage(work.path(), appImage); !err.empty()) return err;

  const auto finalDir = root + "/" + std::string(apps::kFallbackApp);
  ZLOG(main, debug, "wechat install replacing final dir: {}", finalDir);
  if (auto err = replaceFinalDir(work.path() + "/squashfs-root", finalDir, work.path()); !err.empty()) return err;
  ZLOG(main, debug, "wechat install extracted files moved to: {}", finalDir);

  if (auto err = ensureWechatWrapper(state.config().wrapperSource, finalDir, work.path()); !err.empty()) return err;
  if (auto err = ensureWechatDefaultLink(root, finalDir); !err.empty()) return err;
  state.setStage("done");
  ZLOG(main, info, "wechat install ensure done: finalDir={}", finalDir);
  return "";
}

}  // namespace zel::installer
