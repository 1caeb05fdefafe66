/*
 * Records the progress of one install attempt and runs that attempt on a detached worker thread.
 * start checks the disk, then under the mutex claims the single running slot and resets stage,
 * error and counters. The worker calls ensureWechatInstall, which reports back through setStage,
 * setTotal, addDownloaded and setError. install clears installing_ only at the very end. snapshot
 * copies the fields under the lock, then works out installed-ness and the percentage outside it.
 */
#include "installer/state.h"

#include <sys/stat.h>

#include <exception>
#include <thread>
#include <utility>

#include "apps/catalogue.h"
#include "core/log.h"
#include "installer/install.h"

namespace zel::installer {

bool isWechatInstalled(const std::string& appsRoot) {
  const auto appRun = appsRoot + "/" + std::string(apps::kFallbackApp) + "/" + std::string(apps::kAppRunFile);
  struct stat st;
  return ::stat(appRun.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int downloadPercent(std::int64_t downloaded, std::int64_t total) {
  if (total <= 0) return 0;
  // In 128 bits, so that a huge announced size cannot overflow the product.
  const __int128 p = static_cast<__int128>(downloaded) * 100 / total;
  return p > 100 ? 100 : p < 0 ? 0 : static_cast<int>(p);
}

wechatInstallState::wechatInstallState(InstallConfig cfg) : cfg_(std::move(cfg)) {}

wechatInstallStatus wechatInstallState::snapshot() const {
  wechatInstallStatus s;
  {
    std::lock_guard lk(mu_);
    s.installing = installing_;
    s.stage = stage_;
    s.error = errMsg_;
    s.downloaded = downloaded_;
    s.total = total_;
  }
  s.installed = isWechatInstalled(cfg_.appsRoot);
  s.percent = downloadPercent(s.downloaded, s.total);
  return s;
}

void wechatInstallState::start() {
  if (isWechatInstalled(cfg_.appsRoot)) {
    ZLOG(main, info, "wechat install start skipped: already installed");
    return;
  }
  {
    std::lock_guard lk(mu_);
    // The check and the claim at the next line happen under one lock, so two racing start calls
    // launch at most one worker.
    if (installing_) {
      ZLOG(main, debug, "wechat install start skipped: install already in progress");
      return;
    }
    installing_ = true;
    stage_ = "starting";
    errMsg_.clear();
    downloaded_ = 0;
    total_ = 0;
  }
  ZLOG(main, info, "wechat install start: state initialized");
  try {
    // shared_from_this needs the state to be owned by a shared_ptr, as addRoutes does. The capture
    // keeps the state alive for as long as the worker runs.
    std::thread([self = shared_from_this()] { self->install(); }).detach();
  } catch (const std::exception& e) {
    // No thread to run the attempt: report it as the attempt's failure.
    setError(std::string("start install worker: ") + e.what());
    // Without this reset, a failed launch would leave installing_ true, and every later start
    // would be skipped.
    std::lock_guard lk(mu_);
    installing_ = false;
  }
}

void wechatInstallState::setStage(const std::string& stage) {
  std::string prev;
  {
    std::lock_guard lk(mu_);
    prev = std::exchange(stage_, stage);
  }
  ZLOG(main, debug, "wechat install stage changed: {} -> {}", prev, stage);
}

void wechatInstallState::setError(const std::string& err) {
  if (err.empty()) return;
  {
    std::lock_guard lk(mu_);
    errMsg_ = err;
  }
  ZLOG(main, warn, "wechat install error: {}", err);
}

void wechatInstallState::addDownloaded(std::int64_t n) {
  std::lock_guard lk(mu_);
  downloaded_ += n;
}

void wechatInstallState::setTotal(std::int64_t n) {
  {
    std::lock_guard lk(mu_);
    total_ = n;
  }
  ZLOG(main, debug, "wechat install total size set: {}", n);
}

void wechatInstallState::install() {
  ZLOG(main, info, "wechat install worker started");
  std::string err;
  try {
    err = ensureWechatInstall(*this);
  } catch (const std::exception& e) {
    err = std::string("install failed: ") + e.what();
  }
  if (!err.empty()) {
    // The error is stored before installing_ is cleared, so a status that shows the attempt as
    // ended already carries its error.
    setError(err);
  } else {
    ZLOG(main, info, "wechat install completed successfully");
  }
  {
    std::lock_guard lk(mu_);
    installing_ = false;
  }
  ZLOG(main, info, "wechat install worker finished");
}

}  // namespace zel::installer
