// The office-suite installer's progress: one state for the whole process, read by
// the /wechat/install/ routes and written by the one install worker.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zel::installer {

// Where one install attempt gets its AppImage and puts the app.
struct InstallConfig {
  std::string appsRoot;       // absolute and clean: link targets are written from it
  std::string wrapperSource;  // the platform's launch script, copied as AppRun.wrapper
  std::string url;            // ZEL_WPS_URL
  std::string sha256;         // ZEL_WPS_SHA256
};

// The JSON reply of both install routes, members in this order.
struct wechatInstallStatus {
  bool installed = false;
  bool installing = false;
  std::string stage;
  std::string error;
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
  int percent = 0;
};

// "wps"/AppRun in the apps root exists (links followed) and is not a directory.
bool isWechatInstalled(const std::string& appsRoot);

// Download progress in whole percent, 0 to 100; 0 while the size is unknown.
int downloadPercent(std::int64_t downloaded, std::int64_t total);

class wechatInstallState : public std::enable_shared_from_this<wechatInstallState> {
 public:
  explicit wechatInstallState(InstallConfig cfg);

  const InstallConfig& config() const { return cfg_; }

  // The fields copied under the lock; installed-ness and the percentage are
  // worked out from the disk and that copy after the lock is released.
  wechatInstallStatus snapshot() const;
  // Begins an attempt on a worker of its own, unless the suite is installed or
  // an attempt is running. Never waits for the attempt.
  void start();

  void setStage(const std::string& stage);
  // "" does nothing.
  void setError(const std::string& err);
  void addDownloaded(std::int64_t n);
  void setTotal(std::int64_t n);

  // The install worker's body: one attempt, its outcome recorded.
  void install();

 private:
  const InstallConfig cfg_;

  mutable std::mutex mu_;
  bool installing_ = false;
  std::string stage_;
  std::string errMsg_;
  std::int64_t downloaded_ = 0;
  std::int64_t total_ = 0;
};

}  // namespace zel::installer
