// The /wechat/ routes: the office-suite installer's start and status, and the
// update probe.
#pragma once

#include <memory>

#include "core/settings.h"
#include "http/routes.h"
#include "installer/state.h"

namespace zel::installer {

// /wechat/install/status and /wechat/install/start over the given state.
void registerWechatInstallRoutes(http::Routes& routes, std::shared_ptr<wechatInstallState> state);
// /wechat/update-needed.
void registerWechatUpdateRoutes(http::Routes& routes);

// All three, over one installer state made from the settings.
void addRoutes(http::Routes& routes, const Settings& settings);

}  // namespace zel::installer
