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

constexpr std::chrono::seconds kCommandLimit{10};
constexpr std::chrono::seconds kReapplyLimit{5};
constexpr std::chrono::seconds kConflictWindow{45};
constexpr int64_t kConflictChanges = 30;
constexpr std::chrono::seconds kSavePACLimit{30};

std::mutex g_backend_mu;
std::shared_ptr<proxysettings::Backend> g_backend;

std::mutex g_tracked_mu;
std::map<std::string, std::string> g_tracked;

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool Canceled(const base::Error& e) {
  return base::Is(e, base::ErrCanceled()) || e.Message().find("signal:") != std::string::npos;
}

struct Service {
  std::string name;
  std::string pac;
  bool enabled = false;
  std::optional<base::Error> err;
  bool unmanaged = false;
};

base::Result<std::vector<Service>> GetNetworkServices(const base::Context& ctx, const std::string& expected) {
  auto backend = CurrentBackend();
  if (!backend) return base::Fail("unable to list network services: no system proxy settings on this machine");
  auto listed = backend->ListServices(ctx);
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
    auto p = backend->Get(limited, name);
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

base::Status ApplyPACConfig(const base::Context& ctx, const std::string& service, const std::string& url,
                            std::chrono::seconds limit) {
  auto backend = CurrentBackend();
  if (!backend) return base::Fail("no system proxy settings on this machine");
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  base::CancelOnExit release(cancel);
  if (auto s = backend->SetURL(limited, service, url); !s) {
    return base::Fail(base::Errorf("unable to configure PAC for {}: {}", service, s.error()));
  }
  if (auto s = backend->SetEnabled(limited, service, true); !s) {
    return base::Fail(base::Errorf("unable to enable PAC for {}: {}", service, s.error()));
  }
  {
    std::lock_guard lock(g_tracked_mu);
    g_tracked[service] = url;
  }
  logging::Info("PAC configuration applied", {{"service", service}, {"pac", url}});
  return base::Ok();
}

base::Status UnapplyPACConfig(const base::Context& ctx, const std::string& service) {
  auto backend = CurrentBackend();
  if (!backend) return base::Fail("no system proxy settings on this machine");
  auto [limited, cancel] = base::WithTimeout(ctx, kCommandLimit);
  base::CancelOnExit release(cancel);
  if (auto s = backend->SetEnabled(limited, service, false); !s) {
    return base::Fail(base::Errorf("unable to disable PAC for {}: {}", service, s.error()));
  }
  {
    std::lock_guard lock(g_tracked_mu);
    g_tracked.erase(service);
  }
  logging::Info("PAC configuration reverted", {{"service", service}});
  return base::Ok();
}

}  // namespace

const base::Error& ErrConflict() {
  static const base::Error e =
      base::Error::New("unable to set proxy config stably (potential conflict with another application)");
  return e;
}

void SetBackend(std::shared_ptr<proxysettings::Backend> backend) {
  std::lock_guard lock(g_backend_mu);
  g_backend = std::move(backend);
}

std::shared_ptr<proxysettings::Backend> CurrentBackend() {
  std::lock_guard lock(g_backend_mu);
  return g_backend;
}

std::vector<std::pair<std::string, std::string>> Tracked() {
  std::lock_guard lock(g_tracked_mu);
  return {g_tracked.begin(), g_tracked.end()};
}

void ResetTrackedForTesting() {
  std::lock_guard lock(g_tracked_mu);
  g_tracked.clear();
}

base::Status AddPAC(const base::Context& ctx, const std::string& pac_url) {
  auto services = GetNetworkServices(ctx, pac_url);
  if (!services) return base::Fail(base::Errorf("unable to get services: {}", services.error()));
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
    } else if (auto a = ApplyPACConfig(ctx, s.name, pac_url, kCommandLimit); !a) {
      logging::Error("Unable to apply PAC config", {{"name", s.name}, {"pac", s.pac}, {"enabled", s.enabled}, a.error()});
    }
  }
  return base::Ok();
}

base::Status RemovePAC(const base::Context& ctx, bool disabled, const std::string& pac_url) {
  if (disabled) return base::Ok();
  auto services = GetNetworkServices(ctx, pac_url);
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
    } else if (auto u = UnapplyPACConfig(ctx, s.name); !u) {
      logging::Error("Unable to unapply PAC config", {{"name", s.name}, {"pac", s.pac}, {"enabled", s.enabled}, u.error()});
    }
  }
  return base::Ok();
}

base::Result<std::pair<std::vector<Status>, bool>> Get(const base::Context& ctx, bool disabled, const std::string& pac_url) {
  logging::Debug("Retrieving PAC configuration", {{"disabled", disabled}, {"pac", pac_url}});
  if (disabled) return std::pair<std::vector<Status>, bool>{};
  auto services = GetNetworkServices(ctx, pac_url);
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

base::Status SavePAC(const base::Context& ctx, const std::string& url, const std::string& path) {
  base::HttpClient client(base::HttpClientOptions{.timeout = kSavePACLimit});
  auto resp = client.Get(ctx, url);
  if (!resp) return base::Fail(base::Errorf("unable to get PAC from url '{}': {}", url, resp.error()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::Errorf("unable to create file '{}': {}", path, base::SysError("open", errno)));
  std::string_view rest = resp->body;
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
  base::Clock* clock = nullptr;
  std::atomic<int64_t> changes{0};
  base::Chan<base::Error> conflict{1};
};

namespace {

void ReactToForeignChange(Monitor::State& st) {
  int64_t n = st.changes.fetch_add(1) + 1;
  if (n >= kConflictChanges) {
    st.conflict.TrySend(ErrConflict());
    return;
  }
  for (const auto& [service, url] : Tracked()) {
    if (auto s = ApplyPACConfig(base::Context::Background(), service, url, kReapplyLimit); !s) {
      logging::Error("Unable to set PAC URL", {{"service", service}, s.error()});
      return;
    }
  }
}

void CheckPrimaryService(Monitor::State& st, bool changed) {
  auto backend = CurrentBackend();
  if (!backend) return;
  auto ctx = base::Context::Background();
  auto primary = backend->PrimaryService(ctx);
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
  auto p = backend->Get(ctx, name);
  if (!p) {
    if (changed) logging::Debug("No proxy settings for service", {{"name", name}});
    return;
  }
  if (p->enabled && p->url == *tracked) return;
  ReactToForeignChange(st);
}

}  // namespace

Monitor::~Monitor() {
  if (task_.Joinable()) task_.Join();
}

std::shared_ptr<Monitor> RunMonitor(const base::Context& ctx, base::Clock* clock) {
  logging::Info("PAC init");
  std::shared_ptr<Monitor> m(new Monitor());
  m->state_ = std::make_shared<Monitor::State>();
  m->state_->clock = clock ? clock : &base::SystemClock();
  m->done_ = std::make_shared<base::Chan<std::optional<base::Error>>>(1);
  m->task_ = base::Task::Start(
      [ctx, st = m->state_, done = m->done_] {
        base::Clock& clk = *st->clock;
        // Nothing to watch until this process has applied the PAC somewhere.
        while (Tracked().empty()) {
          if (!base::Sleep(ctx, std::chrono::seconds(1), clk)) {
            done->TrySend(std::nullopt);
            done->Close();
            return;
          }
        }
        auto [watch_ctx, stop_watch] = base::WithCancel(ctx);
        auto backend = CurrentBackend();
        std::optional<base::Error> result;
        if (!backend) {
          result = base::MakeError("unable to create dynamic store: no system proxy settings on this machine");
        } else if (auto s = backend->Watch(watch_ctx, [st](bool changed) {
                     if (changed) logging::Debug("Proxy settings changed. Checking services...");
                     CheckPrimaryService(*st, changed);
                   });
                   !s) {
          result = base::Errorf("unable to create dynamic store: {}", s.error());
        } else {
          logging::Info("Starting proxy monitor");
          st->changes = 0;
          base::Ticker window(clk, kConflictWindow);
          for (;;) {
            std::optional<base::Error> conflict;
            std::size_t which = base::Select(base::RecvCase(st->conflict, conflict), base::DoneCase(ctx),
                                             base::RecvCase(window.C()));
            if (which == 0) {
              result = conflict;
              break;
            }
            if (which == 1) break;
            st->changes = 0;
          }
          logging::Info("Stopped proxy monitor");
        }
        stop_watch();
        done->TrySend(result);
        done->Close();
      },
      0, "pac-monitor");
  return m;
}

std::shared_ptr<base::Chan<std::optional<base::Error>>> WaitForGroup(const std::shared_ptr<Monitor>& m) {
  return m->Done();
}

}  // namespace corvane::platformpac
