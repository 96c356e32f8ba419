// Where the product keeps its files: the per-user data and configuration folders (XDG base
// directories), the system configuration folders, the shared folder, and the names of the
// token file, the gateway CA file and the log files.
//
// Linux locations:
//   data folder          $XDG_DATA_HOME/corvane   (default ~/.local/share/corvane)
//   user config folder   $XDG_CONFIG_HOME/corvane (default ~/.config/corvane)
//   system config        each of $XDG_CONFIG_DIRS + /corvane (default /etc/xdg/corvane)
//   shared folder        /var/lib/corvane/shared (mode 01777, parent root-owned 0755)
//   log folder           the data folder; /var/log/corvane for root
//   lock folder          /run for root, else the user config folder
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::xdg {

inline constexpr std::string_view kProduct = "corvane";
inline constexpr std::string_view kTokenFileName = "corvane.token";

struct BaseDirs {
  std::string home;
  std::string data_home;
  std::string config_home;
  std::vector<std::string> config_dirs;
};

using EnvFunc = std::function<std::optional<std::string>(std::string_view)>;
// The base folders from the environment, as the XDG rules give them.
BaseDirs ResolveBaseDirs(const EnvFunc& env);

// Fixed system locations; tests move them below a temporary root.
struct SystemPaths {
  std::string shared = "/var/lib/corvane/shared";
  std::string log = "/var/log/corvane";
  std::string run = "/run";
};

// Names an absolute folder that takes the place of the agent's system folders: the shared
// folder becomes <dir>/shared, the logs <dir>/log, and the root keychain <dir>/keychain. Tests
// that run the programs as root set it, so the machine's own agent files stay untouched.
inline constexpr const char* kStateDirEnv = "CORVANE_STATE_DIR";

// The system locations, moved below kStateDirEnv when it names an absolute folder.
SystemPaths ResolveSystemPaths(const EnvFunc& env);

// Test hooks. The base folders are otherwise read once from the environment. An effective
// user id set here replaces geteuid() in the root-only checks.
void SetBaseDirsForTesting(BaseDirs dirs);
void SetSystemPathsForTesting(SystemPaths paths);
void SetEuidForTesting(std::optional<uid_t> euid);
// Forgets the remembered token path, CA override and API suffix.
void ResetStateForTesting();

const BaseDirs& Bases();
uid_t EffectiveUid();

// The data folder, created (0700) when missing. Failure ends the program.
std::string DataDir();
// The user configuration folder, created (0700) when missing. Failure ends the program.
std::string ConfigHomeDir();
// The system configuration folders; nothing is created.
std::vector<std::string> ConfigSystemDir();
std::string SharedFolder();
// Where log files go: the system log folder for root, else the data folder.
std::string LogDir();
// Where single-instance locks go.
std::string LockDir();

// True when the path's status can be read (following a final link), false when it does not
// exist, an error for any other failure.
base::Result<bool> Exists(const std::string& path);

// Makes sure the shared folder is a directory with mode 01777. Run as root it also makes sure
// the parent is root's alone and takes over a folder that another user made.
base::Status MakeSharedFolder();

// The token file, or "" when there is none. Run as root, candidates that are not trusted
// (base::CheckTrustedFile) are skipped with a warning.
std::string TokenFile();
void OverrideTokenPath(std::string path);
bool TokenFileOverridden();

void SetAPISuffix(std::string_view api_url);
std::string APISuffix();
std::string CAFile();
void OverriddenCAPath(std::string path);
bool CAFileOverridden();
std::string CASharedFilePath();
// LogDir() joined with "corvane" + suffix + ".log".
std::string LogFile(std::string_view suffix);

// Whether this process must insist on trusted files (it runs as root); see
// base::CheckTrustedFile.
bool MustCheckTrust();

}  // namespace corvane::xdg
