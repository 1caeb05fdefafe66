// One install attempt of the office suite: download, verification, self-extraction
// and placement as the app "wps". Every function returns "" or the error text.
#pragma once

#include <string>

namespace zel::installer {

class wechatInstallState;

// The downloaded AppImage's file name in the work directory.
inline constexpr const char* kWpsAppImage = "wps.AppImage";

// The whole attempt; progress goes to the state (stage, total, downloaded).
std::string ensureWechatInstall(wechatInstallState& state);

// Fetches the configured URL to dest (created fresh) and checks its SHA-256;
// only a verified file is made executable (0755).
std::string downloadWechatAppImage(wechatInstallState& state, const std::string& dest);

// Runs the AppImage's self-extraction in workDir and requires squashfs-root/AppRun.
std::string extractAppImage(const std::string& workDir, const std::string& appImage);

// Puts the extracted tree in place as finalDir. A former entry there is first
// moved into workDir in one rename, and moved back when the tree cannot take its
// place; it goes with workDir otherwise.
std::string replaceFinalDir(const std::string& tree, const std::string& finalDir, const std::string& workDir);

// Copies the platform's launch script to <appDir>/AppRun.wrapper, mode 0755,
// replacing whatever entry is there without following it.
std::string ensureWechatWrapper(const std::string& wrapperSource, const std::string& appDir,
                                const std::string& workDir);

// Points "default" in the apps root at appDir when there is no "default" entry at all.
std::string ensureWechatDefaultLink(const std::string& appsRoot, const std::string& appDir);

}  // namespace zel::installer
