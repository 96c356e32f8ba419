// Session environment of the user at the console: NODE_EXTRA_CA_CERTS in the user's service
// manager names the shared copy of the gateway's CA, so that Node.js programs the user starts
// afterwards trust the gateway.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/consoleuser/consoleuser.h"
#include "platform/services/services.h"

namespace corvane::envmanager {

inline constexpr std::string_view kNodeExtraCACerts = "NODE_EXTRA_CA_CERTS";

struct Options {
  // The system's console lookup, systemd and xdg::CASharedFilePath() when left empty.
  std::shared_ptr<consoleuser::Lookup> console;
  std::shared_ptr<services::Manager> services;
  std::string ca_path;
};

// Points NODE_EXTRA_CA_CERTS of the console user at the shared CA file, unless it already
// does or names a file in another folder (someone else's choice, left alone). The CA file must
// be a regular file owned by root or the console user and writable by its owner alone: a file
// that anyone could write would let them choose what the user's programs trust.
base::Status SetGlobalEnvironmentVariables(const base::Context& ctx, const Options& opts = {});

}  // namespace corvane::envmanager
