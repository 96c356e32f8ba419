// The helper's side of the helper channel "corvane-helper": it connects to the daemon, takes
// over the working configuration the daemon sends (installed version, release train, user),
// answers the daemon's requests for the helper's own configuration, hands the user's upgrade
// answers to a waiting update run and starts a forced run when the user asks for a check.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/messages.h"
#include "internal/update/updater.h"

namespace corvane::helper::monitor {

// Shown after a check the user asked for found nothing newer.
inline constexpr const char* kLatestVersionText =
    "You are on the latest version of Corvane. Thanks for keeping up-to-date!";
// Shown when a check the user asked for could not run: the daemon has not said yet which
// version is installed, so there is nothing to compare a release with.
inline constexpr const char* kCheckNotRunText =
    "Unable to check for updates yet: the installed version of Corvane is not known. Please try again in a moment.";

struct Options {
  // Measures the request interval and the pause after ending a pending question; the system
  // clock when null.
  base::Clock* clock = nullptr;
  base::Duration request_interval = std::chrono::seconds(5);
  base::Duration cancel_pause = std::chrono::seconds(1);
};

// Connects the client and serves the channel until ctx ends; returns the context's error then.
// No error when ctx ends while the client is still connecting; "unable to start IPC client"
// when it cannot start for another reason. The client is closed on every return after it
// connected.
base::Status Start(const base::Context& ctx, ipc::Client& client, update::Updater& updater, Options opts = {});

// The helper's own configuration, as sent in answer to the daemon: the shared settings with
// this build's release tag and numeric version, and never the attended switch.
ipc::HelperConfiguration OwnConfiguration(const update::Updater& updater);

}  // namespace corvane::helper::monitor
