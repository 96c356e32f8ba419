// The helper program `corvaneh`: its command line (the root and `monitor`), the single-instance
// lock, cancellation on SIGINT/SIGTERM, and the `monitor` run that wires the IPC client, the
// daemon watchdog, the update engine and the monitor together.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/initializer/lockfile.h"

namespace corvane::helper::subcmd {

inline constexpr const char* kMonitor = "monitor";
inline constexpr const char* kLockName = "corvane.helper.lock";
// The lock's folder; the user configuration folder when this one refuses us.
inline constexpr const char* kRunDir = "/var/run";

// Settings of the update engine that have no flag: the release hub's base URL and the
// update-signing public key as PEM text. Read like every setting, from CORVANE_RELEASE_HUB
// and CORVANE_UPDATE_SIGNING_KEY or the configuration file; the built-in values when unset.
inline constexpr const char* kReleaseHubSetting = "release-hub";
inline constexpr const char* kSigningKeySetting = "update-signing-key";

using LockFile = initializer::LockFile;

// Takes the exclusive lock on kLockName in the first of the folders that lets us open it (a
// folder that refuses us for lack of permission passes to the next). nullptr when another
// process holds the lock.
inline base::Result<std::unique_ptr<LockFile>> ClaimLock(const std::vector<std::string>& folders) {
  return initializer::ClaimLock(folders, kLockName);
}

// The subcommand the arguments (without the program name) name; "" for the root.
std::string CommandName(const std::vector<std::string>& args);

// Runs the program with its arguments (without the program name); the exit status.
int Run(const std::vector<std::string>& args);

}  // namespace corvane::helper::subcmd
