// The daemon's command line: the root command with its persistent settings, `agent`, which
// runs the service, and the hidden `ipc`, which sends one control message to a running daemon.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/initializer/lockfile.h"

namespace corvane::daemon::subcmd {

inline constexpr const char* kAgent = "agent";
inline constexpr const char* kIPC = "ipc";
inline constexpr const char* kLockName = "corvane.daemon.lock";
// The lock's folder; the user configuration folder when this one refuses us.
inline constexpr const char* kRunDir = "/var/run";
// Moves the lock to another folder (tests and side-by-side runs).
inline constexpr const char* kLockDirEnv = "CORVANE_LOCK_DIR";

// Settings without a flag, read like every setting from CORVANE_<KEY> or the configuration
// file:
// - where the system PAC is set: "auto" (GNOME's settings or NetworkManager, the default),
//   "none", or "file:<path>" (a file that stands for the desktop's settings);
inline constexpr const char* kProxySettingsSetting = "proxy-settings";
// - the socket mark of the agent's own connections (decimal or 0x hexadecimal, 0 for none);
inline constexpr const char* kSocketMarkSetting = "socket-mark";
// - the network extension's executable, the only program whose connections reach the shim;
inline constexpr const char* kExtensionPathSetting = "extension-path";
// - the helper upgrade's release hub and update-signing key (PEM), as the helper reads them.
inline constexpr const char* kReleaseHubSetting = "release-hub";
inline constexpr const char* kSigningKeySetting = "update-signing-key";

// A command that already said why it ends: the program exits with this status.
struct ExitStatus {
  int code;
};

// The subcommand the arguments (without the program name) name; "" for the root.
std::string CommandName(const std::vector<std::string>& args);

// Parses the arguments (without the program name) and runs the chosen command under ctx.
// `lock` is the single-instance lock when the caller took it; `agent` takes it itself when it
// was not taken (for example when the arguments asked for help too). An error that carries
// ExitStatus ends the program with that status; any other with status 1.
base::Status Execute(const base::Context& ctx, const std::vector<std::string>& args,
                     std::unique_ptr<initializer::LockFile>& lock);

// Takes the daemon's lock; the exit status when the program must end instead (0 when another
// daemon holds it).
std::optional<int> TakeLock(std::unique_ptr<initializer::LockFile>& lock);

}  // namespace corvane::daemon::subcmd
