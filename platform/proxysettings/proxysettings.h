// The machine's automatic proxy configuration (PAC URL) per network service, and a watch for
// changes others make to it. Backends: the GNOME desktop's proxy settings, NetworkManager's
// per-connection proxy settings, and a fake one kept in a file for tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::proxysettings {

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
  virtual std::string Name() const = 0;
  // The network services whose proxy settings may be managed, in the system's order.
  virtual base::Result<std::vector<ServiceInfo>> ListServices(const base::Context& ctx) = 0;
  virtual base::Result<AutoProxy> Get(const base::Context& ctx, const std::string& service) = 0;
  virtual base::Status SetURL(const base::Context& ctx, const std::string& service, const std::string& url) = 0;
  virtual base::Status SetEnabled(const base::Context& ctx, const std::string& service, bool on) = 0;
  // The service that carries the machine's traffic now; nullopt when there is none (offline).
  virtual base::Result<std::optional<std::string>> PrimaryService(const base::Context& ctx) = 0;
  // Calls check (on the watching task) at every poll of the settings until ctx ends, with
  // changed true when they differ from the previous poll. Checking every time, not only on a
  // visible change, means that a change made right after the checker's own fix is not missed.
  // Returns once the watch is in place; the watch runs on a task of its own.
  virtual base::Status Watch(const base::Context& ctx, std::function<void(bool changed)> check) = 0;
};


// Proxy settings kept in a JSON file (services, their URL and state, the primary service),
// watched for changes. Other processes (and tests) change the file to make outside changes.
//   {"primary":"Wired","services":[{"name":"Wired","url":"","enabled":false,"unmanaged":false}]}
std::shared_ptr<Backend> NewFileBackend(std::string path);

// GNOME's org.gnome.system.proxy settings ("mode" auto/none, "autoconfig-url"), one service
// named "GNOME". Commands run through gsettings; `run_as` names the console user when the
// caller is root (the settings live in that user's session).
struct GnomeOptions {
  std::string run_as_user;  // empty: run as ourselves
  uid_t run_as_uid = 0;
};
std::shared_ptr<Backend> NewGnomeBackend(GnomeOptions opts);

// NetworkManager's active connections (proxy.method auto/none, proxy.pac-url) through nmcli.
std::shared_ptr<Backend> NewNetworkManagerBackend();

// The backend that fits this machine: GNOME's settings when the given user's session has them,
// else NetworkManager when it runs, else none (an error naming why).
base::Result<std::shared_ptr<Backend>> Detect(const base::Context& ctx, const GnomeOptions& gnome);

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
