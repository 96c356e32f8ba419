/*
 * Sets a PAC URL as the automatic proxy configuration on each managed network service of the
 * backend that the installed source yields, and records which services hold it. AddPAC stores the
 * wanted URL and applies it through AddPACTo, which lists the services and writes and reads back
 * each one. RemovePAC clears the wanted state and disables services whose URL contains kPACPath.
 * Get reports conflicts for each service. RunMonitor waits until a URL is wanted, then polls to
 * follow backend changes, retry failed applications and reapply after foreign edits. Too many
 * reapplications within one window end the monitor with ErrConflict.
 */
#include "internal/platform/pac/pac.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/httpclient.h"
#include "base/select.h"
#include "base/syserror.h"
#include "base/task.h"
#include "internal/logging/log.h"

namespace corvane::platformpac {

namespace {

// Deadline for each read or write of a single service.
constexpr std::chrono::seconds kCommandLimit{10};
// Shorter deadline for the rewrites that ReactToForeignChange makes from the watch.
constexpr std::chrono::seconds kReapplyLimit{5};
// The monitor resets the reaction count every kConflictWindow, so 30 reactions inside 45 s make a
// conflict.
constexpr std::chrono::seconds kConflictWindow{45};
constexpr int64_t kConflictChanges = 30;
// Timeout for the HTTP download in SavePAC.
constexpr std::chrono::seconds kSavePACLimit{30};
// An application that did not take is tried again when the settings change, when others come
// in front, and otherwise at this pace: never in a tight loop.
constexpr std::chrono::seconds kRetryFailed{30};

using proxysettings::Backend;

// Guards g_source. Find copies the source out and calls it without holding the lock.
std::mutex g_source_mu;
proxysettings::Source g_source;

// The process's view of what it set, under one mutex: the tracked table (service -> URL), the
// URL the daemon wants set (AddPAC's, until RemovePAC), and the last application that failed.
std::mutex g_tracked_mu;
std::map<std::string, std::string> g_tracked;
std::string g_wanted;
std::optional<base::Error> g_failure;
// The settings that the tracked table belongs to (nullptr: none were found).
std::shared_ptr<Backend> g_holder;

// Strips spaces, tabs, CR and LF from both ends, so "  a\n" becomes "a". An empty or
// all-whitespace input gives "".
std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Errors that match ErrCanceled, or whose message contains "signal:", count as cancellation, and
// GetNetworkServices stores them without logging.
bool Canceled(const base::Error& e) {
  return base::Is(e, base::ErrCanceled()) || e.Message().find("signal:") != std::string::npos;
}

std::string Wanted() {
  std::lock_guard lock(g_tracked_mu);
  return g_wanted;
}

std::optional<base::Error> Failure() {
  std::lock_guard lock(g_tracked_mu);
  return g_failure;
}

std::shared_ptr<Backend> Holder() {
  std::lock_guard lock(g_tracked_mu);
  return g_holder;
}

void SetHolder(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(g_tracked_mu);
  g_holder = std::move(backend);
}

void SetFailure(std::optional<base::Error> err) {
  std::lock_guard lock(g_tracked_mu);
  g_failure = std::move(err);
}

// With no source installed this yields ErrNoSettings, which AddPAC, RemovePAC and the monitor
// treat as nothing to manage rather than as a failure.
base::Result<std::shared_ptr<Backend>> Find(const base::Context& ctx) {
  proxysettings::Source source;
  {
    std::lock_guard lock(g_source_mu);
    source = g_source;
  }
  if (!source) return base::Fail(proxysettings::ErrNoSettings());
  return source(ctx);
}

// A service as GetNetworkServices saw it. When err is set its PAC could not be read, and an
// unmanaged service is never read. Every caller skips both kinds.
struct Service {
  std::string name;
  std::string pac;
  bool enabled = false;
  std::optional<base::Error> err;
  bool unmanaged = false;
};

// Names are trimmed and empty ones dropped. A failed read of one service is stored in its err
// instead of failing the list, so only a failed listing returns an error. The expected URL is used
// only for logging.
base::Result<std::vector<Service>> GetNetworkServices(const base::Context& ctx, Backend& backend,
                                                      const std::string& expected) {
  auto listed = backend.ListServices(ctx);
  if (!listed) return base::Fail(base::Errorf("unable to list network services: {}", listed.error()));
  std::vector<Service> out;
  for (const auto& info : *listed) {
    std::string name = Trim(info.name);
    if (name.empty()) {
      logging::Debug("Skipping empty svc.name");
      continue;
    }
    Service s;
    s.name = name;
    if (info.unmanaged) {
      logging::Debug("Skipping disabled service", {{"name", name}});
      s.unmanaged = true;
      out.push_back(std::move(s));
      continue;
    }
    auto [limited, cancel] = base::WithTimeout(ctx, kCommandLimit);
    auto p = backend.Get(limited, name);
    cancel();
    if (!p) {
      s.err = p.error();
      if (!Canceled(p.error())) logging::Error("Unable to get PAC URL", {{"name", name}, p.error()});
    } else {
      s.pac = Trim(p->url);
      s.enabled = p->enabled;
      if (s.enabled && !s.pac.empty() && s.pac != expected) {
        logging::Debug("Differing PAC on service",
                       {{"name", name}, {"configured-pac", s.pac}, {"expected-pac", expected}, {"enabled", s.enabled}});
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Reads the service back after a write: a system that answered the write with success but
// shows another value did not keep it.
base::Status ReadBack(const base::Context& ctx, Backend& backend, const std::string& service,
                      const std::string& url, bool enabled) {
  auto p = backend.Get(ctx, service);
  if (!p) return base::Fail(base::Errorf("unable to read back the PAC of {}: {}", service, p.error()));
  // When enabled is false the URL is not compared. When it is true the trimmed URL must equal url,
  // so a value with trailing spaces still matches.
  if (p->enabled == enabled && (!enabled || Trim(p->url) == url)) return base::Ok();
  return base::Fail(base::Errorf("{} (it reads back {} with automatic configuration {})", proxysettings::ErrNotKept(),
                                 p->url.empty() ? "no URL" : "'" + p->url + "'", p->enabled ? "on" : "off"));
}

// The write and its read-back share one deadline of limit. The tracked table gains service -> url
// only after both succeed, so a failure leaves the table unchanged.
base::Status ApplyPACConfig(const base::Context& ctx, Backend& backend, const std::string& service,
                            const std::string& url, std::chrono::seconds limit) {
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  base::CancelOnExit release(cancel);
  if (auto s = backend.SetPAC(limited, service, url); !s) {
    return base::Fail(base::Errorf("unable to configure PAC for {}: {}", service, s.error()));
  }
  if (auto s = ReadBack(limited, backend, service, url, true); !s) {
    return base::Fail(base::Errorf("unable to configure PAC for {}: {}", service, s.error()));
  }
  {
    std::lock_guard lock(g_tracked_mu);
    g_tracked[service] = url;
  }
  logging::Info("PAC configuration applied", {{"service", service}, {"pac", url}, {"settings", backend.Name()}});
  return base::Ok();
}

// Turns automatic configuration off and confirms it by ReadBack, then drops the service from the
// tracked table.
base::Status UnapplyPACConfig(const base::Context& ctx, Backend& backend, const std::string& service) {
  auto [limited, cancel] = base::WithTimeout(ctx, kCommandLimit);
  base::CancelOnExit release(cancel);
  if (auto s = backend.SetEnabled(limited, service, false); !s) {
    return base::Fail(base::Errorf("unable to disable PAC for {}: {}", service, s.error()));
  }
  if (auto s = ReadBack(limited, backend, service, "", false); !s) {
    return base::Fail(base::Errorf("unable to disable PAC for {}: {}", service, s.error()));
  }
  {
    std::lock_guard lock(g_tracked_mu);
    g_tracked.erase(service);
  }
  logging::Info("PAC configuration reverted", {{"service", service}, {"settings", backend.Name()}});
  return base::Ok();
}

// A service already enabled with exactly this URL is only recorded as tracked, without a write.
// Failures on single services do not fail the call: the first one becomes g_failure, a full
// success clears it, and Get and Poll act on it. A failed listing returns early and leaves
// g_failure as it was.
base::Status AddPACTo(const base::Context& ctx, Backend& backend, const std::string& pac_url) {
  auto services = GetNetworkServices(ctx, backend, pac_url);
  if (!services) return base::Fail(base::Errorf("unable to get services: {}", services.error()));
  std::optional<base::Error> failed;
  for (const auto& s : *services) {
    if (s.err) {
      logging::Debug("Skipped adding service with error", {{"name", s.name}, *s.err});
    } else if (s.unmanaged) {
      logging::Debug("Skipped adding unmanaged network service", {{"name", s.name}, {"pac", s.pac}, {"enabled", s.enabled}});
    } else if (s.pac == pac_url && s.enabled) {
      logging::Debug("Skipped applying PAC to managed network service",
                     {{"name", s.name}, {"pac", s.pac}, {"enabled", s.enabled}});
      std::lock_guard lock(g_tracked_mu);
      g_tracked[s.name] = pac_url;
    } else if (auto a = ApplyPACConfig(ctx, backend, s.name, pac_url, kCommandLimit); !a) {
      logging::Error("Unable to apply PAC config", {{"name", s.name}, {"pac", s.pac}, {"enabled", s.enabled}, a.error()});
      if (!failed) failed = a.error();
    }
  }
  SetFailure(std::move(failed));
  return base::Ok();
}

void LogNotManaged(const std::string& pac_url, const base::Error& why) {
  logging::Warn("System proxy settings not managed; the PAC is served for applications set to use it",
                {{"pac", pac_url}, why});
}

}  // namespace

// Built once on first use and returned by reference each time.
const base::Error& ErrConflict() {
  static const base::Error e =
      base::Error::New("unable to set proxy config stably (potential conflict with another application)");
  return e;
}

void SetSource(proxysettings::Source source) {
  std::lock_guard lock(g_source_mu);
  g_source = std::move(source);
}

// Wraps a fixed backend in a source that always returns it. A null backend removes the source, so
// Find then reports ErrNoSettings.
void SetBackend(std::shared_ptr<proxysettings::Backend> backend) {
  if (!backend) return SetSource(nullptr);
  SetSource([backend](const base::Context&) -> base::Result<std::shared_ptr<Backend>> { return backend; });
}

// Any Find error, including a missing source, comes back as nullptr.
std::shared_ptr<proxysettings::Backend> CurrentBackend() {
  auto found = Find(base::Context::Background());
  return found ? *found : nullptr;
}

// Returns a copy sorted by service name, taken under the lock, so callers can iterate it while
// calling functions that take the lock again.
std::vector<std::pair<std::string, std::string>> Tracked() {
  std::lock_guard lock(g_tracked_mu);
  return {g_tracked.begin(), g_tracked.end()};
}

void ResetTrackedForTesting() {
  std::lock_guard lock(g_tracked_mu);
  g_tracked.clear();
  g_wanted.clear();
  g_failure.reset();
  g_holder.reset();
}

// g_wanted is set before the backend is looked up, so even with no settings the monitor sees a
// wanted URL and applies it once a backend appears. When settings are missing, the holder is
// cleared and only a warning is logged.
base::Status AddPAC(const base::Context& ctx, const std::string& pac_url) {
  {
    std::lock_guard lock(g_tracked_mu);
    g_wanted = pac_url;
  }
  auto backend = Find(ctx);
  if (!backend) {
    if (!base::Is(backend.error(), proxysettings::ErrNoSettings())) {
      return base::Fail(base::Errorf("unable to get services: {}", backend.error()));
    }
    SetHolder(nullptr);
    LogNotManaged(pac_url, backend.error());
    return base::Ok();
  }
  SetHolder(*backend);
  return AddPACTo(ctx, **backend, pac_url);
}

// With disabled set it does nothing. Otherwise the wanted URL, failure and holder are cleared
// first, so the poller stops retrying even if the removal below fails partway.
base::Status RemovePAC(const base::Context& ctx, bool disabled, const std::string& pac_url) {
  if (disabled) return base::Ok();
  {
    std::lock_guard lock(g_tracked_mu);
    g_wanted.clear();
    g_failure.reset();
    g_holder.reset();
  }
  auto backend = Find(ctx);
  if (!backend && base::Is(backend.error(), proxysettings::ErrNoSettings())) {
    logging::Debug("No system proxy settings to remove the PAC from", {backend.error()});
    return base::Ok();
  }
  // A Find error other than ErrNoSettings becomes the services failure handled below.
  auto services = backend ? GetNetworkServices(ctx, **backend, pac_url) : base::Fail(backend.error());
  if (!services) {
    auto err = base::Errorf("unable to retrieve services: {}", services.error());
    logging::Error("Unable to remove PAC config", {err});
    return base::Fail(err);
  }
  for (const auto& s : *services) {
    if (s.err) {
      logging::Debug("Skipped removing service with error", {{"name", s.name}, *s.err});
    } else if (s.unmanaged) {
      logging::Debug("Skipped removing unmanaged network service", {{"name", s.name}, {"pac", s.pac}, {"enabled", s.enabled}});
    } else if (!s.enabled) {
      logging::Debug("Skipped removing disabled PAC service", {{"name", s.name}});
    } else if (s.pac.find(kPACPath) == std::string::npos) {
      logging::Debug("Skipped removing differing PAC on service", {{"name", s.name}, {"pac", s.pac}});
    } else if (auto u = UnapplyPACConfig(ctx, **backend, s.name); !u) {
      logging::Error("Unable to unapply PAC config", {{"name", s.name}, {"pac", s.pac}, {"enabled", s.enabled}, u.error()});
    }
  }
  return base::Ok();
}

// With disabled set it returns an empty list and no conflict. A failure recorded by the last
// application is returned as an error before any service is read. The flag is true if any listed
// service conflicts.
base::Result<std::pair<std::vector<Status>, bool>> Get(const base::Context& ctx, bool disabled, const std::string& pac_url) {
  logging::Debug("Retrieving PAC configuration", {{"disabled", disabled}, {"pac", pac_url}});
  if (disabled) return std::pair<std::vector<Status>, bool>{};
  auto backend = Find(ctx);
  if (!backend) return base::Fail(base::Errorf("unable to retrieve pac services: {}", backend.error()));
  if (auto failed = Failure()) return base::Fail(base::Errorf("unable to keep the PAC set: {}", *failed));
  auto services = GetNetworkServices(ctx, **backend, pac_url);
  if (!services) return base::Fail(base::Errorf("unable to retrieve pac services: {}", services.error()));
  std::vector<Status> out;
  bool conflict = false;
  std::string cfg = Trim(pac_url);
  for (const auto& s : *services) {
    logging::Debug("Handling network service", {{"name", s.name}, {"pac", s.pac}, {"enabled", s.enabled}});
    if (s.err) {
      logging::Debug("Ignoring errored network service", {{"name", s.name}, *s.err});
      continue;
    }
    if (s.unmanaged) {
      logging::Debug("Ignoring unmanaged network service", {{"name", s.name}});
      continue;
    }
    Status st{.Name = s.name, .PAC = s.pac, .Enabled = s.enabled};
    std::string pac = Trim(s.pac);
    // Both sides are trimmed, so a service holding "u " matches a configured "u". A service that
    // holds the right URL but is disabled still conflicts below.
    if (pac != cfg) {
      logging::Warn("Conflict in network service name", {{"name", s.name}, {"pac", pac}, {"cfg", cfg}, {"enabled", s.enabled}});
      st.Conflict = true;
    }
    if (!s.enabled) {
      logging::Warn("Conflict in enabled network service", {{"name", s.name}, {"pac", pac}, {"cfg", cfg}, {"enabled", s.enabled}});
      st.Conflict = true;
    }
    conflict = conflict || st.Conflict;
    out.push_back(std::move(st));
  }
  return std::pair{std::move(out), conflict};
}

// The body is downloaded within kSavePACLimit and written to path, which is created or truncated
// with mode 0666 before the umask. O_NOFOLLOW makes the open fail when path itself is a symbolic
// link. A failed download leaves the file untouched.
base::Status SavePAC(const base::Context& ctx, const std::string& url, const std::string& path) {
  base::HttpClient client(base::HttpClientOptions{.timeout = kSavePACLimit});
  auto resp = client.Get(ctx, url);
  if (!resp) return base::Fail(base::Errorf("unable to get PAC from url '{}': {}", url, resp.error()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::Errorf("unable to create file '{}': {}", path, base::SysError("open", errno)));
  std::string_view rest = resp->body;
  // write may store fewer bytes than asked, so the view advances by what was written. EINTR
  // retries, and any other failure closes the file and returns.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::Errorf("unable to copy PAC contents to file '{}': {}", path, base::SysError("write", e)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return base::Ok();
}

// ---- the watch ------------------------------------------------------------------------------

struct Monitor::State {
  // Clock for the conflict window, the one-second waits and the retry pacing.
  base::Clock* clock = nullptr;
  // Counts reactions since the last window reset. The poller increments it and the monitor task
  // resets it, which is why it is atomic.
  std::atomic<int64_t> changes{0};
  // Has capacity one and is fed by TrySend, so one pending conflict is held for the monitor to
  // receive.
  base::Chan<base::Error> conflict{1};
};

namespace {

// What the polling task saw last: the settings in front and their state.
struct Seen {
  std::shared_ptr<Backend> backend;  // nullptr: none
  std::string name;
  // Opaque text from proxysettings::Snapshot, compared between polls to notice any change.
  std::string snapshot;
  // When a failed application was last retried. Poll waits kRetryFailed from this time between
  // retries.
  base::Clock::TimePoint retried{};
};

// Each call counts one reaction. The 30th within a window reports a conflict instead of writing.
// Otherwise every tracked service is rewritten under kReapplyLimit, stopping at the first failure:
// that service leaves the table, its error becomes g_failure, Poll's retry takes over, and later
// services are not rewritten on this call.
void ReactToForeignChange(Monitor::State& st, Backend& backend) {
  // fetch_add returns the old value, so n includes this call: the 30th call gets n = 30 and sends.
  int64_t n = st.changes.fetch_add(1) + 1;
  if (n >= kConflictChanges) {
    st.conflict.TrySend(ErrConflict());
    return;
  }
  for (const auto& [service, url] : Tracked()) {
    if (auto s = ApplyPACConfig(base::Context::Background(), backend, service, url, kReapplyLimit); !s) {
      logging::Error("Unable to set PAC URL", {{"service", service}, s.error()});
      // The service no longer holds our setting. The failure is kept for the health check
      // and the application tried again at a calm pace: a write that does not stick is not
      // a conflict with another program.
      std::lock_guard lock(g_tracked_mu);
      g_tracked.erase(service);
      g_failure = s.error();
      return;
    }
  }
}

// Only the primary service is inspected, and only when it is tracked. If automatic configuration
// is off, or the untrimmed URL differs from the tracked one, every tracked service is rewritten.
// changed affects only logging, so a lasting mismatch is acted on at every poll.
void CheckPrimaryService(Monitor::State& st, Backend& backend, bool changed) {
  auto ctx = base::Context::Background();
  auto primary = backend.PrimaryService(ctx);
  if (!primary) {
    if (changed) logging::Error("Unable to get global ipv4 config", {primary.error()});
    return;
  }
  if (!*primary) return;  // offline: no primary service
  const std::string& name = **primary;
  if (changed) logging::Debug("Detected active service", {{"ID", name}});
  std::optional<std::string> tracked;
  for (const auto& [service, url] : Tracked()) {
    if (service == name) tracked = url;
  }
  if (!tracked) {
    if (changed) logging::Debug("Skipping unmanaged service", {{"name", name}});
    return;
  }
  auto p = backend.Get(ctx, name);
  if (!p) {
    if (changed) logging::Debug("No proxy settings for service", {{"name", name}});
    return;
  }
  if (p->enabled && p->url == *tracked) return;
  ReactToForeignChange(st, backend);
}

// Other settings came in front (another user at the console, a logout, a login): the PAC leaves
// the previous ones, where they can still be reached, and is applied to the new ones.
void FollowSettings(const base::Context& ctx, const std::shared_ptr<Backend>& before,
                    const std::shared_ptr<Backend>& now) {
  // The wanted URL and the tracked table are read before the table is cleared, so the old backend
  // is cleaned up using the services the PAC was set on.
  const std::string url = Wanted();
  if (before) {
    for (const auto& [service, _] : Tracked()) {
      if (auto u = UnapplyPACConfig(ctx, *before, service); !u) {
        logging::Warn("Unable to take the PAC from the settings no longer in front",
                      {{"settings", before->Name()}, {"service", service}, u.error()});
      }
    }
  }
  {
    // The table is emptied even where unapplying failed, because it now describes the new holder.
    // The failure is reset so that AddPACTo's result decides the next retry.
    std::lock_guard lock(g_tracked_mu);
    g_tracked.clear();
    g_failure.reset();
    g_holder = now;
  }
  // With no URL wanted, as after RemovePAC, the handover only cleans up.
  if (url.empty()) return;
  if (!now) {
    LogNotManaged(url, proxysettings::ErrNoSettings());
    return;
  }
  logging::Info("System proxy settings changed hands; applying the PAC",
                {{"from", before ? before->Name() : "none"}, {"to", now->Name()}});
  if (auto s = AddPACTo(ctx, *now, url); !s) logging::Error("Unable to apply PAC config", {s.error()});
}

// Performs one step of the watch. A change of backend name, including to or from none, hands over
// through FollowSettings and takes a fresh snapshot without further checks this round. With the
// same backend, a recorded failure is retried; otherwise the primary service is checked.
void Poll(const base::Context& ctx, Monitor::State& st, Seen& seen) {
  auto found = Find(ctx);
  // Find may be slow, and a watch stopped meanwhile does nothing with its result.
  if (ctx.Done()) return;
  std::shared_ptr<Backend> now = found ? *found : nullptr;
  std::string name = now ? now->Name() : "";
  base::Clock::TimePoint at = st.clock->Now();
  // Backends are told apart only by Name, so a new backend with the same name counts as unchanged.
  if (name != seen.name) {
    FollowSettings(ctx, seen.backend, now);
    seen = Seen{.backend = now, .name = name, .snapshot = now ? proxysettings::Snapshot(*now, ctx) : "", .retried = at};
    return;
  }
  if (!now) return;
  std::string snapshot = proxysettings::Snapshot(*now, ctx);
  const bool changed = snapshot != seen.snapshot;
  seen.snapshot = std::move(snapshot);
  if (changed) logging::Debug("Proxy settings changed. Checking services...");
  // For example, with the last try at t=0 and no snapshot change, a poll at t=29 s goes on to
  // CheckPrimaryService, while one at t=30 s reapplies.
  if (Failure() && (changed || at - seen.retried >= kRetryFailed)) {
    seen.retried = at;
    if (auto s = AddPACTo(ctx, *now, Wanted()); !s) logging::Error("Unable to apply PAC config", {s.error()});
    return;
  }
  CheckPrimaryService(st, *now, changed);
}

}  // namespace

// Joins the monitor task, so destruction waits for the task to end. It ends only when its context
// is done, a lookup fails or a conflict occurs.
Monitor::~Monitor() {
  if (task_.Joinable()) task_.Join();
}

// Returns at once while the task runs. The done channel yields nullopt when the context ends
// first, or otherwise the error that ended the watch: a failed Find or ErrConflict. A null clock
// means the system clock.
std::shared_ptr<Monitor> RunMonitor(const base::Context& ctx, base::Clock* clock) {
  logging::Info("PAC init");
  std::shared_ptr<Monitor> m(new Monitor());
  m->state_ = std::make_shared<Monitor::State>();
  m->state_->clock = clock ? clock : &base::SystemClock();
  // Capacity one, so the single final TrySend is held for a receiver.
  m->done_ = std::make_shared<base::Chan<std::optional<base::Error>>>(1);
  m->task_ = base::Task::Start(
      [ctx, st = m->state_, done = m->done_] {
        base::Clock& clk = *st->clock;
        // Nothing to watch until the PAC is wanted.
        while (Wanted().empty()) {
          if (!base::Sleep(ctx, std::chrono::seconds(1), clk)) {
            done->TrySend(std::nullopt);
            done->Close();
            return;
          }
        }
        std::optional<base::Error> result;
        auto found = Find(ctx);
        // Only a real lookup error ends the monitor. Having no settings yet still starts the
        // watch, which waits for a backend to appear.
        if (!found && !base::Is(found.error(), proxysettings::ErrNoSettings())) {
          result = base::Errorf("unable to create dynamic store: {}", found.error());
        } else {
          // Seen from where the PAC was applied: when other settings are in front by now, the
          // first poll moves it there.
          Seen seen{.retried = clk.Now()};
          if (auto holder = Holder()) {
            seen.backend = holder;
            seen.name = holder->Name();
            seen.snapshot = proxysettings::Snapshot(*holder, ctx);
          }
          auto [watch_ctx, stop_watch] = base::WithCancel(ctx);
          // The settings are read at the pace of those in front, and looked for once a second
          // while there are none.
          base::Task poller = base::Task::Start(
              [watch_ctx, st, seen = std::move(seen)]() mutable {
                for (;;) {
                  // Waits the current backend's own interval, or one second while none is in
                  // front, then runs one Poll. Cancelling watch_ctx ends the loop.
                  auto every = seen.backend ? seen.backend->PollEvery() : std::chrono::milliseconds(1000);
                  if (watch_ctx.WaitFor(every)) return;
                  Poll(watch_ctx, *st, seen);
                }
              },
              base::kSmallStack, "proxy-watch");
          logging::Info("Starting proxy monitor");
          st->changes = 0;
          base::Ticker window(clk, kConflictWindow);
          for (;;) {
            std::optional<base::Error> conflict;
            // Index 0 means a conflict ends the watch with that error. Index 1 means the context
            // ended, with no error. Index 2 means the window ticked, so the count restarts.
            std::size_t which = base::Select(base::RecvCase(st->conflict, conflict), base::DoneCase(ctx),
                                             base::RecvCase(window.C()));
            if (which == 0) {
              result = conflict;
              break;
            }
            if (which == 1) break;
            st->changes = 0;
          }
          // The poller is stopped and joined before done is signalled, so no Poll runs once a
          // receiver sees the result.
          stop_watch();
          poller.Join();
          logging::Info("Stopped proxy monitor");
        }
        done->TrySend(result);
        done->Close();
      },
      0, "pac-monitor");
  return m;
}

// Returns the monitor's done channel, which carries one value and is then closed.
std::shared_ptr<base::Chan<std::optional<base::Error>>> WaitForGroup(const std::shared_ptr<Monitor>& m) {
  return m->Done();
}

}  // namespace corvane::platformpac
