// Starting apps inside the X display through "xpra control :0 start-child", and the
// default launch arguments file.
#pragma once

#include <string>
#include <vector>

#include "apps/catalogue.h"
#include "http/request.h"

namespace zel::apps {

// Every "arg" value, stripped, empties dropped; then the stripped first "file" value.
std::vector<std::string> collectLaunchArgs(const http::Request& req);

// Writes each argument followed by a NUL byte to <argsDir>/start_default_app.args
// through a temporary file and one rename. "" or the error text.
std::string savePendingDefaultLaunchArgs(const std::string& argsDir, const std::vector<std::string>& args);
std::string defaultArgsPath(const std::string& argsDir);

struct LaunchResult {
  std::string appname;
  std::vector<std::string> args;
  std::string exec;
  std::string output;
  int pid = 0;
};

struct LaunchOutcome {
  LaunchResult result;
  unsigned status = 0;  // 0 on success, else the HTTP status for error
  std::string error;
};

// Runs xpra with the launch arguments and waits for it to end.
LaunchOutcome launchAppWithArgs(const Catalogue& cat, const std::string& appName,
                                const std::vector<std::string>& args);

}  // namespace zel::apps
