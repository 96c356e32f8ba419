/*
 * Turns agent configuration fetched from the backend into the runner's running state and keeps it
 * current. PullConfig fetches a configuration and hands it to ApplyConfig. ApplyConfig runs the
 * override callback and refuses changes that need a reload by setting a reload-required status.
 * Otherwise it installs the configuration, the computed endpoint policy and the status
 * configuration, logs them, and sends a status message to a connected helper. RunConfigRefresh
 * repeats the pull on a timer until its context ends or no running configuration is left;
 * runner_config_ and ipc_config_ are shared through config_mu_, the computed policy through
 * policy_mu_.
 */
#include <limits>
#include <random>

#include "base/duration.h"
#include "daemon/internal/runner/runner.h"
#include "internal/endpoints/endpoints.h"
#include "internal/logging/configure.h"
#include "pkgs/version/version.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;

// Used when the running configuration has no usable refresh interval, at the start of the refresh
// task.
constexpr base::Duration kDefaultRefreshInterval = 1h;
// Replaces the regular wait while pulls fail, so a failing pull is retried every 5 s until one
// works or the task ends.
constexpr base::Duration kRetryAfterFailedPull = 5s;

template <class T>
const std::vector<T>& Or(const std::optional<std::vector<T>>& v) {
  // Function-local static, so the returned reference stays valid after the call; an absent list
  // and an empty one read alike, which is how the reload check and the logs treat them.
  static const std::vector<T> empty;
  return v ? *v : empty;
}

// Order matters: the same ranges in another order count as a change. Besides the bounds, each
// range's ModelVersion and Identifier() must match as well.
bool SameRanges(const std::optional<std::vector<backend::DriverPortRange>>& a,
                const std::optional<std::vector<backend::DriverPortRange>>& b) {
  const auto& x = Or(a);
  const auto& y = Or(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].Start != y[i].Start || x[i].End != y[i].End || x[i].ModelVersion != y[i].ModelVersion ||
        x[i].Identifier() != y[i].Identifier()) {
      return false;
    }
  }
  return true;
}

// A duration text of the configuration, or 0 when it is empty or does not parse.
base::Duration DurationOrZero(const std::string& text) {
  auto d = base::ParseDuration(text);
  return d ? *d : base::Duration(0);
}

// The refresh interval of the running configuration. A zero or negative interval would make
// the refresh pull without pause, so it counts as unusable too.
base::Result<base::Duration> RefreshInterval(const std::shared_ptr<const config::Configuration>& cfg) {
  std::string text = cfg && cfg->agent ? cfg->agent->ConfigRefreshInterval : "";
  auto d = base::ParseDuration(text);
  if (!d) return base::Fail(d.error());
  // A text that parses to zero or less is refused here rather than used, and the text is quoted in
  // the error.
  if (*d <= base::Duration(0)) return base::Fail(fmt::format("interval '{}' is not positive", text));
  return *d;
}

// Clamps at Duration::max() instead of overflowing; callers pass a non-negative b (the delay is 0
// to 59 s), for which max() - b itself cannot overflow.
base::Duration AddSaturating(base::Duration a, base::Duration b) {
  if (a > base::Duration::max() - b) return base::Duration::max();
  return a + b;
}

base::Duration DrawRefreshDelay() {
  // One generator per thread, seeded once from random_device on that thread's first call, so
  // concurrent refresh tasks share no generator state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Whole seconds from 0 to 59 inclusive, so each run of the refresh task offsets its pulls by up
  // to 59 s.
  return std::chrono::seconds(std::uniform_int_distribution<int>(0, 59)(rng));
}

// Returns the header names in the map's sorted order and drops the values, so values never reach
// the log; an absent map gives an empty list.
std::vector<std::string> HeaderNames(const std::optional<std::map<std::string, std::string>>& headers) {
  std::vector<std::string> out;
  if (headers) {
    for (const auto& [name, value] : *headers) out.push_back(name);
  }
  return out;
}

}  // namespace

// Decides whether next differs from running in a field the running session cannot take without a
// reload. Returns false, accepting next, when there is no running configuration, the running agent
// has no name, or next has no agent. Lists compare element by element in order, with absent equal
// to empty.
bool CheckForReloadChanges(const config::Configuration* running, const config::Configuration& next) {
  if (running == nullptr || !running->agent || running->agent->Name.empty() || !next.agent) return false;
  const backend::AgentConfig& a = *running->agent;
  const backend::AgentConfig& b = *next.agent;
  if (running->proxy_url != next.proxy_url) return true;
  if (a.DNSMonitorDisabled != b.DNSMonitorDisabled || a.DNSMonitorPolicy != b.DNSMonitorPolicy) return true;
  if (a.DriverEnabled != b.DriverEnabled || a.DriverExcludeAddressTimeout != b.DriverExcludeAddressTimeout ||
      Or(a.DriverExcludedAddresses) != Or(b.DriverExcludedAddresses) ||
      Or(a.DriverExcludedProcesses) != Or(b.DriverExcludedProcesses)) {
    return true;
  }
  if (!SameRanges(a.DriverPortRanges, b.DriverPortRanges)) return true;
  if (a.DriverQUICBlockDisabled != b.DriverQUICBlockDisabled ||
      a.DriverDNSHTTPSBlockDisabled != b.DriverDNSHTTPSBlockDisabled ||
      a.DomainDiscoveryDisabled != b.DomainDiscoveryDisabled) {
    return true;
  }
  if (a.UseDynamicPort != b.UseDynamicPort) return true;
  // The listening port counts only when the running agent has a fixed port; with both on dynamic
  // ports a changed ListeningPort is accepted, and a switch between the modes is caught just
  // above.
  if (!a.UseDynamicPort && a.ListeningPort != b.ListeningPort) return true;
  if (a.ManagedCADisabled != b.ManagedCADisabled || a.ScanDisabled != b.ScanDisabled ||
      a.ScanThrottle != b.ScanThrottle) {
    return true;
  }
  if (a.SystemProxyManagementDisabled != b.SystemProxyManagementDisabled) return true;
  if (a.TokenTTLFetchInterval != b.TokenTTLFetchInterval) return true;
  // Fields not compared here, such as PingInterval, LogLevel, TunnelProxyURL or Name, are taken
  // while running.
  return a.TunnelEnabled != b.TunnelEnabled;
}

// Each range becomes a group named by its index ('0', '1', ...) holding start and end, all inside
// one driver-port-ranges group; an empty list gives an empty group.
logging::Attr LogDriverPortRanges(const std::vector<backend::DriverPortRange>& ranges) {
  std::vector<logging::Attr> groups;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    groups.push_back(logging::Attr::Group(std::to_string(i), {{"start", ranges[i].Start}, {"end", ranges[i].End}}));
  }
  return logging::Attr::Group("driver-port-ranges", std::move(groups));
}

// A null cfg clears the running configuration; ApplyConfig then accepts any next configuration,
// and RunConfigRefresh ends after its next pull unless that pull installs one.
void Runner::SetRunnerConfig(std::shared_ptr<config::Configuration> cfg) {
  std::unique_lock lock(config_mu_);
  runner_config_ = std::move(cfg);
}

std::shared_ptr<const config::Configuration> Runner::RunnerConfig() const {
  std::shared_lock lock(config_mu_);
  if (!runner_config_) return nullptr;
  // Copies the stored configuration under the shared lock, so the caller holds a snapshot that
  // later UpdateRunnerConfig edits or replacements leave unchanged.
  return std::make_shared<const config::Configuration>(*runner_config_);
}

void Runner::UpdateRunnerConfig(const std::function<void(config::Configuration&)>& change) {
  std::unique_lock lock(config_mu_);
  // The change runs while the exclusive lock is held and is skipped when there is no running
  // configuration.
  if (runner_config_) change(*runner_config_);
}

ipc::Configuration Runner::IPCConfig() const {
  std::shared_lock lock(config_mu_);
  // Without a status configuration a default-constructed one is returned.
  return ipc_config_ ? *ipc_config_ : ipc::Configuration{};
}

// Rebuilds the status configuration from the settings and the current API URL and organization,
// dropping every field ApplyConfig filled in. Only hide_gui and a non-zero token_validity carry
// over; a missing or zero validity falls back to default_token_validity_.
void Runner::ResetConfig() {
  std::unique_lock lock(config_mu_);
  auto fresh = std::make_shared<ipc::Configuration>();
  fresh->api = APIURL();
  fresh->certs_filter_crieria = certs_filter_criteria_;
  fresh->dev_mode = settings_.dev_mode;
  fresh->hide_gui = ipc_config_ && ipc_config_->hide_gui;
  fresh->org = Organization();
  fresh->region = settings_.region;
  fresh->mtls_source_name = settings_.mtls_source_name;
  fresh->mtls_source_namespace = settings_.mtls_source_namespace;
  fresh->retry_auth = settings_.retry_auth;
  fresh->service_mode = settings_.service_mode;
  fresh->token_validity = ipc_config_ && ipc_config_->token_validity != base::Duration(0) ? ipc_config_->token_validity
                                                                                          : default_token_validity_;
  ipc_config_ = std::move(fresh);
  SetConfigStatus(*ipc_config_);
}

base::Status Runner::PullConfig(const base::Context& ctx, const OverrideFunc& override_cb) {
  auto cfg = std::make_shared<config::Configuration>();
  const UserAuth auth = GetActiveAuth();
  const token::IdentityToken identity = auth.token ? *auth.token : token::IdentityToken{};
  // The user label is username@hostname, which the backend request carries.
  const std::string user = fmt::format("{}@{}", ActiveUser().username, settings_.hostname);
  // config::Get fills cfg in place; cfg starts empty, so nothing from the running configuration is
  // carried into it.
  auto st = config::Get(ctx, user, tls_.HttpOptions(), identity, auth.token_string, cfg.get(), nullptr, opts_.config);
  if (st) return ApplyConfig(ctx, std::move(cfg), override_cb);
  // Rejected credentials end the pull with success, so the refresh loop neither logs a failure nor
  // switches to 5 s retries; the running configuration is left as it was.
  if (NeedsReauth(ctx, &st.error())) {
    logging::Warn("Bad or expired credentials. Requesting reauthentication...", {st.error()});
    return base::Ok();
  }
  // Any other failure is both put in the API component's status and returned.
  auto err = base::Errorf("unable to get config from backend: {}", st.error());
  SetStatus(ctx, ipc::StatusError, err.Message(), ipc::ComponentAPI);
  return base::Fail(err);
}

base::Status Runner::ApplyConfig(const base::Context& ctx, std::shared_ptr<config::Configuration> cfg,
                                 const OverrideFunc& override_cb) {
  const UserAuth auth = GetActiveAuth();
  if (!cfg || !cfg->agent) return base::Fail("received empty agent configuration");
  // The override runs before the proxy URL check, so an override may supply the URL.
  if (override_cb) override_cb(*cfg);
  if (cfg->proxy_url.empty()) {
    SetStatus(ctx, ipc::StatusError, "empty URL received", ipc::ComponentAPI);
    return base::Fail("proxyURL must not be empty");
  }

  // Held from the reload check through installing and filling the status configuration, so no
  // other change to runner_config_ or ipc_config_ comes between the check and the install.
  std::unique_lock lock(config_mu_);
  if (CheckForReloadChanges(runner_config_.get(), *cfg)) {
    // Refused: the running configuration stays as it is, and the lock is released before SetStatus
    // is called.
    lock.unlock();
    SetStatus(ctx, ipc::StatusReloadRequired, "", ipc::ComponentAPI);
    return base::Ok();
  }
  const backend::AgentConfig& agent = *cfg->agent;
  // The global level is set on the first configuration and whenever the level text changes; an
  // unchanged text leaves it alone.
  if (!runner_config_ || !runner_config_->agent || runner_config_->agent->LogLevel != agent.LogLevel) {
    logging::SetLogLevel(agent.LogLevel);
  }
  // The local proxy keeps the port it was given; a later configuration must not move its
  // address or PAC URL away from it.
  if (agent.UseDynamicPort && runner_config_ && !runner_config_->listening_host_port.empty()) {
    // Applies only when a previous address exists; the test shows SetListeningHostPort also
    // rebuilding the PAC URL from it.
    cfg->SetListeningHostPort(runner_config_->listening_host_port);
  }
  runner_config_ = cfg;
  {
    // A new string is built before the lock and swapped in under policy_mu_, so a reader still
    // holding the previous pointer keeps a valid string.
    auto policy = std::make_shared<const std::string>(agent.EndpointPolicyComputed);
    std::lock_guard plock(policy_mu_);
    computed_policy_ = std::move(policy);
  }

  // Fields set below overwrite those from ResetConfig; fields not listed keep their earlier
  // values.
  if (!ipc_config_) ipc_config_ = std::make_shared<ipc::Configuration>();
  ipc::Configuration& s = *ipc_config_;
  s.proxy = cfg->proxy_url;
  // api and org come from the active token's issuer and organization, not from the settings;
  // without a token both are empty.
  s.api = auth.token ? auth.token->iss : "";
  s.org = auth.token ? config::Org(*auth.token) : "";
  s.region = agent.Region;
  s.listen = cfg->listening_host_port;
  s.log_level = agent.LogLevel;
  s.managed_ca = !agent.ManagedCADisabled;
  s.managed_proxy = !agent.SystemProxyManagementDisabled;
  s.cas = cfg->cas;
  s.principal = auth.principal;
  s.allow_pause = agent.PauseEnabled;
  s.emergency_pause = agent.EmergencyPauseEnabled;
  s.hide_gui = agent.SystrayGUIHide;
  s.metrics_enabled = agent.MetricsEnabled;
  s.tunnel_enabled = agent.TunnelEnabled;
  s.domain_discovery_enabled = !agent.DomainDiscoveryDisabled;
  s.dns_monitor_enabled = !agent.DNSMonitorDisabled;
  s.driver_enabled = agent.DriverEnabled;
  s.qvt_authed = auth.qvt_authed;
  s.scan_enabled = !agent.ScanDisabled;
  s.attended_upgrades = agent.AttendedUpgrades;
  // An unparsable text, such as 'bogus', becomes 0 instead of failing the apply.
  s.token_ttl_fetch_interval = DurationOrZero(agent.TokenTTLFetchInterval);
  s.token_validity = DurationOrZero(agent.TokenValidity);
  SetConfigStatus(s);

  // A failed write of the endpoints file is only logged; the configuration stays applied.
  if (auto st = endpoints::Write({s.api, s.proxy, s.cas, clock_.Now()}); !st) {
    logging::Warn("Unable to share endpoints for diagnostics", {st.error()});
  }

  const UserInfo user = ActiveUser();
  logging::Info("Configuration (Basic)",
                {{"qvt-authed", auth.qvt_authed},
                 {"mode", user.mode},
                 {"proxy", s.proxy},
                 {"api", s.api},
                 {"org", s.org},
                 {"region", s.region},
                 {"token-region", auth.token ? config::Region(*auth.token) : ""},
                 {"listen", s.listen},
                 {"principal", s.principal},
                 {"pac", cfg->pac},
                 {"pac-name", agent.PacName},
                 {"managed-ca", s.managed_ca},
                 {"managed-proxy", s.managed_proxy},
                 {"tls-version", base::TlsVersionName(TLSSupportedVersion())},
                 {"driver-enabled", agent.DriverEnabled},
                 {"driver-exclude-address-timeout", agent.DriverExcludeAddressTimeout},
                 {"driver-excluded-addresses", Or(agent.DriverExcludedAddresses)},
                 {"driver-excluded-processes", Or(agent.DriverExcludedProcesses)},
                 LogDriverPortRanges(Or(agent.DriverPortRanges)),
                 {"driver-quic-block-disabled", agent.DriverQUICBlockDisabled},
                 {"driver-dns-https-block-disabled", agent.DriverDNSHTTPSBlockDisabled}});
  logging::Info("Configuration (Debug)", {{"diagnostic-upload-deadline", agent.DiagnosticUploadDeadline},
                                          {"diagnostic-upload-enabled", !agent.DiagnosticUploadDisabled},
                                          {"emergency-pause", agent.EmergencyPauseEnabled},
                                          {"pause-enabled", agent.PauseEnabled},
                                          {"metrics-enabled", agent.MetricsEnabled}});
  logging::Info("Configuration (Agent)", {{"id", agent.ID},
                                          {"name", agent.Name},
                                          {"namespace", agent.Namespace},
                                          {"log-level", agent.LogLevel},
                                          {"config-refresh-interval", agent.ConfigRefreshInterval},
                                          {"ping-interval", agent.PingInterval},
                                          {"release-train", agent.ReleaseTrain},
                                          {"release-train-offset", agent.ReleaseTrainOffset},
                                          {"release-train-version", agent.ReleaseTrainVersion},
                                          {"attended-upgrades", agent.AttendedUpgrades},
                                          {"block-traffic-on-failure", agent.BlockTrafficOnFailure},
                                          {"domain-discovery-enabled", !agent.DomainDiscoveryDisabled},
                                          {"domain-report-interval", agent.DomainReportInterval},
                                          {"dns-monitor-enabled", !agent.DNSMonitorDisabled},
                                          {"dns-monitor-policy", agent.DNSMonitorPolicy},
                                          {"scan-enabled", !agent.ScanDisabled},
                                          {"scan-interval", agent.ScanInterval},
                                          {"scan-report-interval", agent.ScanReportInterval},
                                          {"scan-throttle", agent.ScanThrottle},
                                          {"token-ttl-fetch-interval", agent.TokenTTLFetchInterval},
                                          {"token-validity", agent.TokenValidity},
                                          {"use-dynamic-port", agent.UseDynamicPort}});
  // Header values may be credentials: only their names are logged.
  logging::Info("Configuration (Tunnel)", {{"enabled", agent.TunnelEnabled},
                                           {"proxy-url", agent.TunnelProxyURL},
                                           {"proxy-headers", HeaderNames(agent.TunnelProxyHeaders)}});
  // The policy block is logged only when a computed policy exists.
  if (!agent.EndpointPolicyComputed.empty()) {
    logging::Info("Configuration (Policies)", {{"endpoint-policies", Or(agent.EndpointPolicies)},
                                               {"compiled-policy", agent.EndpointPolicyComputed}});
  }

  // Copied first so the helper stays alive for the write below; with no helper or a disconnected
  // one the apply still succeeds.
  auto helper = helper_server_;
  if (!helper || !helper->Connected()) return base::Ok();
  const version::Build build = version::Values();
  ipc::Status helper_status = ipc::HelperStatus(agent, user.uid, user.username, build.tag, build.numeric_version);
  // Released before encoding and writing, so the helper write does not run under config_mu_.
  lock.unlock();
  auto json = ipc::EncodeJSON(helper_status);
  // An encode or write failure is returned, but the configuration is already installed and stays
  // so.
  if (!json) return base::Fail(base::Errorf("unable to encode helper config: {}", json.error()));
  if (auto st = helper->WriteWithCtx(ctx, ipc::MsgStatus, std::move(*json)); !st) {
    return base::Fail(base::Errorf("unable to send config update: {}", st.error()));
  }
  return base::Ok();
}

void Runner::RunConfigRefresh(const base::Context& ctx, const OverrideFunc& override_cb) {
  // The delay is drawn once per run of the task and added to every regular wait;
  // opts_.refresh_delay, when set, replaces the random draw.
  const base::Duration delay = opts_.refresh_delay ? opts_.refresh_delay() : DrawRefreshDelay();
  base::Duration interval = kDefaultRefreshInterval;
  if (auto d = RefreshInterval(RunnerConfig()); d) {
    interval = *d;
  } else {
    logging::Warn("Unable to parse config pull interval, defaulting to 1 hour", {d.error()});
  }
  // For example a 10m interval with a 37 s delay waits 10m37s before the first pull.
  base::Duration wait = AddSaturating(interval, delay);
  bool failing = false;
  for (;;) {
    // The task ends when Sleep returns false, when the context is done after a pull, or when no
    // running configuration is left after a pull.
    if (!base::Sleep(ctx, wait, clock_)) return;
    auto st = PullConfig(ctx, override_cb);
    if (ctx.Done()) return;
    if (!RunnerConfig()) return;
    // Only the first failure of a run of failures is logged; later ones retry every 5 s without a
    // log line.
    if (!st) {
      if (!failing) logging::Error("Unable to pull config", {st.error()});
      failing = true;
      wait = kRetryAfterFailedPull;
      continue;
    }
    // Reread after each good pull, so a new configRefreshInterval takes effect from the next wait;
    // an unusable one keeps the previous interval instead of falling back to one hour.
    if (auto d = RefreshInterval(RunnerConfig()); d) {
      interval = *d;
    } else {
      logging::Warn("Unable to parse config pull interval; keeping prior value", {d.error()});
    }
    // A success right after failures runs one health check.
    if (failing) RunHealthCheck(ctx);
    failing = false;
    logging::Debug("Configuration updated");
    wait = AddSaturating(interval, delay);
  }
}

}  // namespace corvane::daemon::runner
