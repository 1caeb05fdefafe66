// Drops of the client's files into a Linux window through the platform's drop tool.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace zel::relay {

// The id under which the share shows a client: its last byte becomes "0", so
// "abc1" and "abc0" name the same directory. "" stays "".
std::string normalizeClientID(std::string_view id);

// A client path in Linux form: backslashes become slashes, then the path is
// cleaned lexically ("" becomes ".").
std::string pathToLinux(std::string_view windowsPath);

// The first of <share>/.byid/ and <share>/<VORNEKA_APP_DEPLOY_UID>/.byid/ that is
// a directory, else <share>/.
std::string sharePrefix(const Settings& settings);

// Maps every client path into the client's directory under the share, checks
// that each target stays inside it and exists, and only then runs
// <toolsDir>/drop with the targets as arguments and TARGET_WINDOW_ID=wid.
std::expected<void, std::string> DoDrop(const Settings& settings, std::string_view clientID,
                                        const std::vector<std::string>& files, std::string_view wid);

}  // namespace zel::relay
