// The program assembled: the commands' hooks filled with the tray session (and the token
// upkeep and CA trust it works with), the removal of the system PAC and the network extension's
// control.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "clients/internal/extension/extension.h"
#include "clients/internal/subcmd/subcmd.h"
#include "platform/proxysettings/proxysettings.h"

namespace corvane::clients::entrypoint {

// What the program takes from the machine unless it is given here (tests give stand-ins).
struct Parts {
  // The proxy settings whose PAC cleanup removes; the desktop's settings of the console user
  // (proxysettings::Detect) when empty.
  std::function<base::Result<std::shared_ptr<proxysettings::Backend>>(const base::Context&)> proxy_settings;
  // The extension controller of cleanup: the control library beside the program by default.
  extension::Options extension;
};

subcmd::Hooks ProgramHooks(Parts parts = {});

// The desktop's proxy settings for the user at the console when we run as root (the settings
// live in that user's session), else for ourselves.
base::Result<std::shared_ptr<proxysettings::Backend>> ConsoleUserProxySettings(const base::Context& ctx);

}  // namespace corvane::clients::entrypoint
