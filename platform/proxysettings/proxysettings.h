// The machine's automatic proxy configuration (PAC URL) per network service. Backends: the GNOME
// desktop's proxy settings of the user at the console, NetworkManager's per-connection proxy
// settings, and one kept in a file for tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/consoleuser/consoleuser.h"

namespace corvane::proxysettings {

// "no system proxy settings on this machine": nothing here takes a PAC URL now.
const base::Error& ErrNoSettings();
// "the system did not keep the setting": a write that reported success but does not read back.
const base::Error& ErrNotKept();

struct ServiceInfo {
  std::string name;
  // A service the system marks as disabled or that has no device: never changed.
  bool unmanaged = false;
};

struct AutoProxy {
  std::string url;  // trimmed; "" when none
  bool enabled = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Which settings these are: two backends of one name change the same settings
  // ("gnome (user alice)", "networkmanager", "file /tmp/x.json").
  virtual std::string Name() const = 0;
  // The network services whose proxy settings may be managed, in the system's order.
  virtual base::Result<std::vector<ServiceInfo>> ListServices(const base::Context& ctx) = 0;
  virtual base::Result<AutoProxy> Get(const base::Context& ctx, const std::string& service) = 0;
  virtual base::Status SetURL(const base::Context& ctx, const std::string& service, const std::string& url) = 0;
  virtual base::Status SetEnabled(const base::Context& ctx, const std::string& service, bool on) = 0;
  // Sets the URL and turns automatic configuration on, as one change where the system has one.
  virtual base::Status SetPAC(const base::Context& ctx, const std::string& service, const std::string& url);
  // The service that carries the machine's traffic now; nullopt when there is none (offline).
  virtual base::Result<std::optional<std::string>> PrimaryService(const base::Context& ctx) = 0;
  // How often a watch reads these settings again to notice changes made by others.
  virtual std::chrono::milliseconds PollEvery() const { return std::chrono::milliseconds(500); }
};

// The settings of every service, with the primary one, as one text: two equal snapshots mean
// nothing changed.
std::string Snapshot(Backend& b, const base::Context& ctx);


// Proxy settings kept in a JSON file (services, their URL and state, the primary service),
// watched for changes. Other processes (and tests) change the file to make outside changes.
//   {"primary":"Wired","services":[{"name":"Wired","url":"","enabled":false,"unmanaged":false}]}
std::shared_ptr<Backend> NewFileBackend(std::string path);

// GNOME's org.gnome.system.proxy settings ("mode" auto/none, "autoconfig-url"), one service
// named "GNOME". Commands run through gsettings. The settings live in a user's session: a write
// goes through that session's bus to its settings service, and a write without one is lost
// although gsettings reports success.
struct GnomeOptions {
  std::string run_as_user;  // the session's owner when we are root; empty: run as ourselves
  uid_t run_as_uid = 0;
  // The owner's runtime folder, whose "bus" is the session bus; empty: /run/user/<uid> for
  // another user, our own environment for ourselves.
  std::string runtime_dir;
};
std::shared_ptr<Backend> NewGnomeBackend(GnomeOptions opts);

// NetworkManager's active connections (proxy.method auto/none, proxy.pac-url) through nmcli.
std::shared_ptr<Backend> NewNetworkManagerBackend();

// Where the settings to change are now. Asked before every change, since they follow the user at
// the console; an error (ErrNoSettings) when there are none.
using Source = std::function<base::Result<std::shared_ptr<Backend>>(const base::Context& ctx)>;

// The settings of the console user's desktop session (logind's active session on seat0, their
// session bus in their runtime folder, written as that user) while there is one with GNOME's
// settings; else NetworkManager's while it runs; else ErrNoSettings. Run as another user than
// root, it looks at that user's own session.
struct ConsoleOptions {
  std::shared_ptr<consoleuser::Lookup> console;  // null: the system's
  std::string runtime_root = "/run/user";        // the users' runtime folders, one per uid
  bool networkmanager = true;
};
Source NewConsoleSource(ConsoleOptions opts = {});

// Runs a command (argv) with a time limit; output is stdout and stderr together. The backends use
// it; tests replace it to answer with recorded output.
struct CommandResult {
  std::string output;
  bool ok = false;
  std::string failure;  // "exit status 1" and the like
};
using CommandRunner = std::function<CommandResult(const base::Context& ctx, const std::vector<std::string>& argv)>;
void SetCommandRunnerForTesting(CommandRunner runner);

}  // namespace corvane::proxysettings
