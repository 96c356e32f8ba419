// The command line of the menu-bar client `corvane`: the command tree with its flags and the
// four commands, `systray` (the status item and the session with the daemon), and the hidden
// `login`, `cleanup` and `applyconfig` that installers and administrators run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/ipc/messages.h"
#include "internal/logging/configure.h"

namespace corvane::identities {
class Store;
}
namespace corvane::keychain {
class Keychain;
}

namespace corvane::clients::subcmd {

inline constexpr const char* kSystray = "systray";
inline constexpr const char* kLogin = "login";
inline constexpr const char* kCleanup = "cleanup";
inline constexpr const char* kApplyConfig = "applyconfig";

// What `systray` hands the tray session once its start checks passed.
struct SystrayInputs {
  std::string log_level;
  std::string cert_path;
  std::string key_path;
  std::string key_pass;
  std::vector<ipc::CertFilterCriteria> criteria;
};

// The parts of the client the commands call that live in other packages; the program fills
// them. A hook left empty is reported as missing where a command needs it.
struct Hooks {
  // The tray session: made with the inputs, it waits for the GUI start signal (or the end of
  // ctx), then runs the status item until it ends.
  std::function<base::Status(const base::Context&, const SystrayInputs&)> run_systray;
  // Turns the system proxy auto-configuration off where it is ours.
  std::function<base::Status(const base::Context&, bool disabled, std::string_view expected_url)> remove_pac;
  // Deactivates the network extension.
  std::function<base::Status(const base::Context&)> deactivate_extension;
  // Removes trusted CAs by common name (certmgr by default).
  std::function<base::Status(const base::Context&, const std::string& common_name)> remove_ca;
  // The keychain of the login tokens (the Secret Service, else the file store, by default).
  std::shared_ptr<keychain::Keychain> keychain;
  // The identity store of certificate logins (PKCS#11 tokens and the user's identity folder
  // by default), made with the key pass phrase.
  std::function<std::unique_ptr<identities::Store>(const std::string& pass)> identity_store;
  // The path of the running program (for finding corvaned); /proc/self/exe when empty.
  std::string executable;
  // The system configuration file applyconfig edits; the first system configuration folder's
  // corvane.yaml when empty.
  std::string system_config;
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  logging::ConfigureOptions logging;
};

// A command that has already said why it ends: the program exits with this status.
struct ExitStatus {
  int code;
};
base::Error Exit(int code);
std::optional<int> ExitCode(const base::Error& e);

class Program {
 public:
  explicit Program(Hooks hooks);
  ~Program();
  // Parses args (without the program name) and runs the command they name.
  base::Status Execute(const base::Context& ctx, const std::vector<std::string>& args);
  // The subcommand the arguments name, "" for the root command.
  static std::string CommandName(const std::vector<std::string>& args);
  // Arguments that only ask for help or the version ("-h", "help", "--help", "--version"
  // anywhere): the program prints that and runs no command's work.
  static bool IsInfoOnly(const std::vector<std::string>& args);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Setting values applyconfig writes: booleans or texts.
using SettingValue = std::variant<bool, std::string>;
using Settings = std::map<std::string, SettingValue>;
// Merges the settings into the YAML mapping at path (see the command's description) and
// writes it through a temporary file and a rename, keeping the file's mode (0644 when new).
// True when it wrote the file, false when there was nothing to change.
base::Result<bool> ApplyConfig(const std::string& path, const Settings& settings);

// The daemon's program beside the client: in the client's folder, "../Resources",
// "../daemon" or "../sbin".
base::Result<std::string> CorvanedPath(const std::string& executable);

// $NAME and ${NAME} replaced by the environment's values ("" when unset).
std::string ExpandEnv(std::string_view text);

// The common name of the CA cleanup removes, by the exact text of the API URL.
std::string CACommonName(std::string_view api);

}  // namespace corvane::clients::subcmd
