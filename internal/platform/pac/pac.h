// Points the machine's network services at the daemon's PAC address and keeps them there: sets
// and clears the automatic proxy configuration of every managed service, reports their state,
// and watches for changes others make, putting the setting back until another program keeps
// changing it (a conflict). The settings are looked up again for every change, so they follow
// the user at the console; a machine without any is not managed (the PAC is still served).
// Every write is read back: one that does not stick is a failure with its cause.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "platform/proxysettings/proxysettings.h"

namespace corvane::platformpac {

// The path every daemon PAC address ends in.
inline constexpr std::string_view kPACPath = "/_pellory/proxy.pac";

// The state of one managed service.
struct Status {
  std::string Name;
  std::string PAC;
  bool Enabled = false;
  bool Conflict = false;  // its URL differs from the expected one, or automatic configuration is off
};

// "unable to set proxy config stably (potential conflict with another application)"
const base::Error& ErrConflict();
// In the chain of Get's error when there are no system proxy settings to manage.
inline const base::Error& ErrNotManaged() { return proxysettings::ErrNoSettings(); }

// Where the system's proxy settings are (process-wide), asked anew for every change. Without a
// source, or when it finds none, the settings are not managed.
void SetSource(proxysettings::Source source);
// A source that always gives this backend; nullptr removes the source.
void SetBackend(std::shared_ptr<proxysettings::Backend> backend);
// The settings the source finds now; nullptr when there are none.
std::shared_ptr<proxysettings::Backend> CurrentBackend();

// Sets the PAC URL and turns automatic configuration on for each managed service that does not
// have it yet; failures of single services are logged, and the last one is kept until an
// application succeeds (Get reports it). With no settings to manage it logs so and succeeds:
// the watch applies the PAC when settings appear (a user logs in).
base::Status AddPAC(const base::Context& ctx, const std::string& pac_url);
// Unless disabled, turns automatic configuration off on each service whose URL is a daemon PAC.
base::Status RemovePAC(const base::Context& ctx, bool disabled, const std::string& pac_url);
// The managed services' states and whether any is in conflict with the expected URL. Fails with
// ErrNotManaged in the chain when there are no settings, and with the cause when the last
// application of the PAC did not take.
base::Result<std::pair<std::vector<Status>, bool>> Get(const base::Context& ctx, bool disabled, const std::string& pac_url);
// Fetches the PAC file (bounded by ctx and a limit of its own) and writes the body, whatever
// the status, to path (mode 0666 before the umask; a link at path is not followed).
base::Status SavePAC(const base::Context& ctx, const std::string& url, const std::string& path);

// The names and URLs this process applied (the tracked table), for tests and the watch.
std::vector<std::pair<std::string, std::string>> Tracked();
void ResetTrackedForTesting();

// The watch of the proxy settings; ends with the context (no error) or with ErrConflict after
// 30 foreign changes within one 45 s window. When the settings in front change (another user at
// the console, a logout), it takes the PAC from the previous ones and applies it to the new.
class Monitor {
 public:
  ~Monitor();
  // Receives the watch's result once, then is closed.
  std::shared_ptr<base::Chan<std::optional<base::Error>>> Done() const { return done_; }

  struct State;

 private:
  friend std::shared_ptr<Monitor> RunMonitor(const base::Context& ctx, base::Clock* clock);
  Monitor() = default;
  std::shared_ptr<State> state_;
  std::shared_ptr<base::Chan<std::optional<base::Error>>> done_;
  base::Task task_;
};

std::shared_ptr<Monitor> RunMonitor(const base::Context& ctx, base::Clock* clock = nullptr);
// The queue that delivers the monitor's result once.
std::shared_ptr<base::Chan<std::optional<base::Error>>> WaitForGroup(const std::shared_ptr<Monitor>& m);

}  // namespace corvane::platformpac
