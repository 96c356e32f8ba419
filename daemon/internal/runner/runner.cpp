/*
 * Holds the daemon's state shared between sessions: the status board, the active user and token,
 * the running configuration and the published live session. Each group sits behind its own lock
 * (mu_, auth_mu_, config_mu_, live_mu_, policy_mu_), and readers mostly get copies or shared
 * pointers. The function-value getters return lambdas that capture this and read the current value
 * on each call, so they must not outlive the Runner. Background work runs in two task groups that
 * the destructor waits on after ending life_.
 */
#include "daemon/internal/runner/runner.h"

#include <cctype>

#include "daemon/internal/runner/cancellation.h"
#include "internal/qvt/config.h"
#include "ipctransport/taskgroup.h"
#include "ipctransport/message.h"

namespace corvane::daemon::runner {

struct Runner::Tasks {
  // The recovery probe and the calls the health check hands off.
  ipctransport::TaskGroup health;
  // The diagnostic upload timer, log bundles and the helper channel's tasks.
  ipctransport::TaskGroup long_running;
};

namespace {

// Byte-wise ASCII lowercase; the cast to unsigned char keeps bytes above 127 valid for tolower,
// e.g. "Alice" becomes "alice".
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool IsUntrustedAuthority(const base::Error& err) {
  // True only for a TLS verification failure caused by an unknown certificate authority; any other
  // error, or another kind of verify failure, gives false.
  const auto* verify = base::As<base::TlsVerifyFailure>(err);
  return verify && verify->unknown_authority;
}

std::string EndpointState(const ipc::Endpoint* e) {
  // A server reports its own status text; any other endpoint, or null, maps to connected or not
  // connected.
  if (auto* server = dynamic_cast<const ipc::Server*>(e)) return server->Status();
  if (e && e->Connected()) return std::string(ipctransport::StatusText(ipctransport::StateConnected));
  return std::string(ipctransport::StatusText(ipctransport::StateNotConnected));
}

// ---- TLS settings ----

TLSSettings::TLSSettings(base::HttpClientOptions http, uint16_t min_version)
    : http_(std::move(http)), min_(std::make_shared<std::atomic<uint16_t>>(min_version)) {
  // The options hold the same atomic as min_, so a later change of the minimum version reaches
  // every copy HttpOptions has handed out.
  http_.shared_min_tls_version = min_;
}

base::HttpClientOptions TLSSettings::HttpOptions() const { return http_; }

// ---- construction ----

Runner::Runner(std::string api_url, std::vector<ipc::CertFilterCriteria> certs_filter_criteria,
               base::Duration qvt_validity, base::Duration default_token_validity, std::string jwt_file,
               Settings settings, Options opts)
    : certs_filter_criteria_(std::move(certs_filter_criteria)),
      qvt_validity_(qvt_validity),
      default_token_validity_(default_token_validity),
      jwt_file_(std::move(jwt_file)),
      settings_(std::move(settings)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::SystemClock()),
      tls_(settings_.tls, settings_.tls_supported_version),
      tls_supported_version_(settings_.tls_supported_version),
      board_(settings_.service_mode),
      api_url_(std::move(api_url)),
      organization_(settings_.organization),
      active_auth_(std::make_shared<const UserAuth>()),
      wait_for_signing_cert_(ipc::NewNotifier<std::string>()),
      wait_for_token_(ipc::NewNotifier<std::string>()),
      wait_for_enforcement_message_(ipc::NewNotifier<std::string>()),
      conn_stats_(std::make_unique<conntrack::Stats>(clock_)),
      qvt_backoff_(std::make_unique<qvt::BackoffState>(clock_)),
      tasks_(std::make_unique<Tasks>()) {
  // The checks trust what the daemon's other requests trust.
  if (opts_.certcheck.extra_ca_pem.empty()) opts_.certcheck.extra_ca_pem = settings_.tls.ca_pem;
  std::tie(life_, end_life_) = base::WithCancel(base::Context::Background());
}

Runner::~Runner() {
  // Ends life_ first so tasks that watch it can return, then waits for both groups before the
  // members they use are destroyed.
  end_life_();
  tasks_->long_running.Wait();
  tasks_->health.Wait();
}

std::unique_ptr<Runner> NewRunner(std::string api_url, std::vector<ipc::CertFilterCriteria> certs_filter_criteria,
                                  base::Duration qvt_validity, base::Duration default_token_validity,
                                  std::string jwt_file, Settings settings, Options opts) {
  return std::make_unique<Runner>(std::move(api_url), std::move(certs_filter_criteria), qvt_validity,
                                  default_token_validity, std::move(jwt_file), std::move(settings), std::move(opts));
}

// ---- status model ----

void Runner::SetStatus(const base::Context& ctx, ipc::StatusCode code, std::string message, ipc::Component component) {
  // Every status change is also passed, with its code, to DiagnosticStatusTimer.
  board_.Set(code, std::move(message), component);
  DiagnosticStatusTimer(ctx, code);
}

void Runner::SetConfigStatus(const ipc::Configuration& c) { board_.SetConfiguration(c); }

// Returns a copy taken under the shared lock, or nullopt before any IPC configuration is set.
std::optional<ipc::Configuration> Runner::StatusConfiguration() const {
  std::shared_lock lock(config_mu_);
  if (!ipc_config_) return std::nullopt;
  return *ipc_config_;
}

base::Result<std::string> Runner::GetStatus(std::string_view request) {
  return board_.Poll(request, StatusConfiguration());
}

void Runner::SendStatus(const base::Context& ctx, std::string_view request) {
  auto endpoint = systray_server_;
  // With no server or no connected client the status is dropped with a warning that names the
  // endpoint's state.
  if (!endpoint || !endpoint->Connected()) {
    logging::Warn("server is not connected", {{"status", EndpointState(endpoint.get())}});
    return;
  }
  auto st = board_.Send(ctx, *endpoint, request, [this] { return StatusConfiguration(); });
  // Send errors caused by cancelling ctx are expected at shutdown and are not logged.
  if (!st && !IsCancellation(ctx)) logging::Error("Unable to send status", {st.error()});
}

ipc::Status Runner::CurrentStatus() const { return board_.Current(); }

// ---- active user and authentication ----

base::Result<backend::AgentConfig> Runner::GetAgentConfig() const {
  std::shared_lock lock(config_mu_);
  if (!runner_config_) return base::Fail("no running config set");
  if (!runner_config_->agent) return base::Fail("no agent config set");
  return runner_config_->agent->DeepCopy();
}

bool Runner::NeedsReauth(const base::Context& ctx, const base::Error* err) {
  if (err == nullptr) return false;
  // Only unauthorized and forbidden errors mean the token was rejected; they set
  // StatusTokenRejected and are kept as the active user's last error, which SetActiveInfo clears.
  if (!base::Is(*err, vantry::ErrUnauthorized()) && !base::Is(*err, vantry::ErrForbidden())) return false;
  SetStatus(ctx, ipc::StatusTokenRejected, "", ipc::ComponentAPI);
  std::unique_lock lock(mu_);
  active_last_err_ = *err;
  return true;
}

UserAuth Runner::GetActiveAuth() const {
  std::lock_guard lock(auth_mu_);
  return *active_auth_;
}

void Runner::PublishAuth(UserAuth auth) {
  // The new record is built outside auth_mu_, and only the pointer swap is locked.
  auto fresh = std::make_shared<const UserAuth>(std::move(auth));
  std::lock_guard lock(auth_mu_);
  active_auth_ = std::move(fresh);
}

void Runner::SetActiveAuth(std::shared_ptr<const token::IdentityToken> token, std::string token_string) {
  if (!token || token_string.empty()) return;
  // mu_ serialises this read-modify-write so two concurrent updates cannot lose each other's
  // fields; ResetActiveAuth takes it too.
  std::unique_lock lock(mu_);
  UserAuth auth = GetActiveAuth();
  auth.qvt_authed = qvt::IsQvtToken(token_string);
  auth.principal = config::Principal(*token);
  auth.token = std::move(token);
  auth.token_string = std::move(token_string);
  PublishAuth(std::move(auth));
}

void Runner::ResetActiveAuth() {
  std::unique_lock lock(mu_);
  PublishAuth(UserAuth{});
}

void Runner::SetActiveInfo(const ipc::UserInfo& info, std::shared_ptr<const token::IdentityToken> token) {
  {
    std::unique_lock lock(mu_);
    active_last_err_.reset();
    // The username is stored lowercased, e.g. "Alice" as "alice"; the token is set after mu_ is
    // released because SetActiveAuth takes mu_ itself.
    active_user_ = UserInfo{info.uid, info.log_location, info.mode, Lower(info.username)};
  }
  SetActiveAuth(std::move(token), info.token);
}

UserInfo Runner::ActiveUser() const {
  std::shared_lock lock(mu_);
  return active_user_;
}

std::optional<base::Error> Runner::ActiveLastErr() const {
  std::shared_lock lock(mu_);
  return active_last_err_;
}

void Runner::ClearActiveLastErr() {
  std::unique_lock lock(mu_);
  active_last_err_.reset();
}

// ---- function values ----

std::function<std::string()> Runner::TokenFunc() const {
  return [this] { return GetActiveAuth().token_string; };
}

vantry::ConfigFunc Runner::CfgFunc() const {
  return [this] { return GetAgentConfig(); };
}

std::function<bool(const base::Error&)> Runner::CheckAuthFunc(base::Context session) {
  return [this, session](const base::Error& err) { return NeedsReauth(session, &err); };
}

std::function<void(const base::Context&)> Runner::HealthCheckFunc() {
  return [this](const base::Context& ctx) { RunHealthCheck(ctx); };
}

std::function<bool()> Runner::BlockTrafficFunc() const {
  return [this] {
    std::shared_lock lock(config_mu_);
    // Without a running or agent config, traffic is blocked on failure by default.
    if (!runner_config_ || !runner_config_->agent) return true;
    return runner_config_->agent->BlockTrafficOnFailure;
  };
}

std::function<std::pair<std::string, config::Configuration>()> Runner::UserCfgFunc() const {
  return [this] {
    // Holds config_mu_ and then takes mu_ through ActiveUser; an empty Configuration is returned
    // before any config is set.
    std::shared_lock lock(config_mu_);
    std::string user = ActiveUser().username;
    if (!runner_config_) return std::make_pair(std::move(user), config::Configuration{});
    return std::make_pair(std::move(user), *runner_config_);
  };
}

std::function<std::string()> Runner::ComputedPolicyFunc() const {
  return [this] {
    std::lock_guard lock(policy_mu_);
    return computed_policy_ ? *computed_policy_ : std::string();
  };
}

// ---- the live session ----

void Runner::Publish(std::shared_ptr<LiveSession> session) {
  // The session gets the current API and proxy addresses before it becomes visible through Live.
  const ipc::Configuration c = IPCConfig();
  session->SetAddresses(c.api, c.proxy);
  std::lock_guard lock(live_mu_);
  live_ = std::move(session);
}

void Runner::Withdraw(const std::shared_ptr<LiveSession>& session) {
  std::lock_guard lock(live_mu_);
  // Only withdraws the session still published, so a late withdrawal of an older session leaves a
  // newer one in place.
  if (live_ == session) live_.reset();
}

std::shared_ptr<LiveSession> Runner::Live() const {
  std::lock_guard lock(live_mu_);
  return live_;
}

std::shared_ptr<modes::Pauser> Runner::Pauser() const {
  // Each of these accessors returns null, or false, while no session is published.
  auto live = Live();
  return live ? live->Pauser() : nullptr;
}

std::shared_ptr<connector::Connector> Runner::Connector() const {
  auto live = Live();
  return live ? live->Proxy() : nullptr;
}

std::shared_ptr<vantry::Pinger> Runner::Pinger() const {
  auto live = Live();
  return live ? live->Pinger() : nullptr;
}

bool Runner::HealthProbeActive() const {
  auto live = Live();
  return live && live->ProbeActive();
}

// ---- the platform the sessions log in to ----

void Runner::SetAPIURL(std::string url) {
  std::unique_lock lock(mu_);
  api_url_ = std::move(url);
}
std::string Runner::APIURL() const {
  std::shared_lock lock(mu_);
  return api_url_;
}
void Runner::SetOrganization(std::string org) {
  std::unique_lock lock(mu_);
  organization_ = std::move(org);
}
std::string Runner::Organization() const {
  std::shared_lock lock(mu_);
  return organization_;
}

void Runner::StartHealthTask(std::function<void()> fn) { tasks_->health.Go(std::move(fn), "health", 0); }

void Runner::StartLongTask(std::function<void()> fn, std::string_view name) {
  // A task that cannot be started is logged by name and dropped.
  if (auto st = tasks_->long_running.Go(std::move(fn), name, 0); !st) {
    logging::Error("Unable to start task", {{"task", name}, st.error()});
  }
}

void Runner::WaitForHealthTasks() { tasks_->health.Wait(); }

}  // namespace corvane::daemon::runner
