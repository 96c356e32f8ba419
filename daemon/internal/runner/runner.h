// The Runner: the daemon's composition root. It holds the daemon's settings, the IPC channels
// to the menu-bar client and the helper, the active user and authentication, the running
// configuration of the session and the status configuration, and the notifiers through which
// the menu-bar loop hands results to waiting session steps. Parts with their own contract:
// the status board (status_board.h), the live session's handles (live_session.h), and the one
// rule that tells a cancellation from a failure (cancellation.h).
//
// Locks. mu_ (the Runner's lock) guards the active user, the API URL and organisation, the
// registration client and the diagnostic timer; it is only ever held for short, non-blocking
// work, never across a write to a client or a network call. config_mu_ guards the running
// configuration and the status configuration. Where both are needed config_mu_ is taken first,
// and nobody takes config_mu_ while holding mu_.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/backend/agent_config.h"
#include "api/backend/driver_port_range.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/tls.h"
#include "daemon/internal/connector/connector.h"
#include "daemon/internal/policy/enforcement.h"
#include "daemon/internal/runner/live_session.h"
#include "daemon/internal/runner/status_board.h"
#include "internal/certcheck/certcheck.h"
#include "internal/cmd/cmd.h"
#include "internal/connwatch/connwatch.h"
#include "internal/config/config.h"
#include "internal/conntrack/stats.h"
#include "internal/envmanager/envmanager.h"
#include "internal/initializer/binder.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/messages.h"
#include "internal/ipc/notifier.h"
#include "internal/logging/log.h"
#include "internal/modes/modes.h"
#include "internal/pellogin/pellogin.h"
#include "internal/platform/pac/pac.h"
#include "internal/qvt/auth/auth.h"
#include "internal/qvt/backoff.h"
#include "internal/qvt/backoffstate.h"
#include "internal/qvt/client.h"
#include "internal/update/updater.h"
#include "internal/vantry/pinger.h"
#include "ipctransport/message.h"
#include "ipctransport/taskgroup.h"
#include "ostrel/pkgs/token/identity_token.h"

namespace corvane::daemon::runner {

// Another platform's driver switches; carried and logged only.
struct DriverVMProxyDisabled {
  bool wsl = false;
  bool hyperv_nat = false;
  bool bridged = false;
};

// The user the sessions run for.
struct UserInfo {
  std::string uid;
  std::string log_location;  // the folder of the menu-bar client's logs
  modes::RunningModeValue mode;
  std::string username;  // always lower case
};

// The active authentication.
struct UserAuth {
  std::optional<qvt::auth::Info> qvt;  // the registration record, when registered
  bool qvt_authed = false;             // the token was issued through the registration service
  std::string principal;               // user or application name from the token's claims
  std::shared_ptr<const token::IdentityToken> token;  // shared, never changed after parsing
  std::string token_string;
};

// The TLS client settings shared by every call of the daemon to the platform, the gateway and
// the registration service. The minimum version is shared by every HTTP client made from them,
// so lowering it applies to the later connections of clients already handed out.
class TLSSettings {
 public:
  TLSSettings(base::HttpClientOptions http, uint16_t min_version);
  // The options for a new HTTP client; they carry the shared minimum.
  base::HttpClientOptions HttpOptions() const;
  uint16_t MinVersion() const { return min_->load(); }
  void SetMinVersion(uint16_t v) { min_->store(v); }

 private:
  base::HttpClientOptions http_;
  std::shared_ptr<std::atomic<uint16_t>> min_;
};

// What NewRunner takes beside its first five arguments.
struct Settings {
  std::string organization;
  std::string region;
  std::string mtls_source_name;
  std::string mtls_source_namespace;
  std::string hostname;
  std::string machine_id;
  std::string ipc_name = ipc::kChannelCorvane;
  // Trust and client certificate of the daemon's HTTP clients. Its CA certificates (the
  // agent's CA setting) are trusted by the health check and the signing-CA check too.
  base::HttpClientOptions tls;
  uint16_t tls_supported_version = base::kTls13;
  std::vector<std::string> tunnel_allowed_issuers;
  bool service_mode = false;
  bool dev_mode = false;
  bool force_auth = false;
  bool retry_auth = false;
  bool start_watchdog = false;
  bool windows_redirect_records_disabled = false;
  DriverVMProxyDisabled driver_vm_proxy_disabled;
  bool conn_tracking_disabled = false;
};

// The seams tests replace; production leaves them alone.
struct Options {
  // Timers and waits of the Runner's own loops; the system clock when null.
  base::Clock* clock = nullptr;
  // Fetch retries of the configuration pull.
  config::Options config;
  // Limits and the signing-check host of the certificate checks.
  certcheck::Options certcheck;
  // The console user, service manager and CA path of the environment update.
  envmanager::Options env;
  // The shared CA file the environment update waits for; xdg::CASharedFilePath() when empty.
  std::string shared_ca_path;
  // The daemon's registration-token login.
  pellogin::LoginOptions login;
  // The wait between two passes of the recovery probe.
  base::Duration probe_interval = std::chrono::seconds(5);
  // The wait for the menu-bar client's answer to a CA installation request.
  base::Duration signing_cert_wait = std::chrono::seconds(30);
  // The random delay added to every configuration refresh; drawn from 0-59 s when empty.
  std::function<base::Duration()> refresh_delay;
  // The watch of the system PAC setting; platformpac::RunMonitor when empty.
  std::function<std::shared_ptr<platformpac::Monitor>(const base::Context&)> run_pac_monitor;

  // Who sits at the console (may use the menu-bar channel); the system's when null.
  std::shared_ptr<consoleuser::Lookup> console;
  // The helper's channel; the product's name when empty.
  std::string helper_ipc_name = ipc::kChannelHelper;
  // The connection-watch socket.
  connwatch::ListenOptions connwatch;
  // The update engine's settings for the helper upgrade.
  update::Options update;
  // The network extension's executable: only its connections reach the shim.
  std::string extension_path = "/usr/lib/corvane/corvane.proxy";
  // Changes the enforcement settings before enforcement starts (tests replace the extension's
  // controller and peer check).
  std::function<void(policy::EnforcementConfig&)> adjust_enforcement;
  // How long the version check waits between two legacy configuration requests.
  base::Duration legacy_request_interval = std::chrono::seconds(5);
  // The pause before a shutdown after the final status was sent, so the transport delivers it.
  base::Duration final_status_pause = std::chrono::milliseconds(300);
};

// Whether the peer of a menu-bar message may reinitialise, pause or shut down the daemon or
// change its API URL: root, the daemon's own user, or the active user (by user id). A peer
// whose credentials are unknown may not.
bool MayControl(std::optional<uid_t> peer, uid_t self, std::string_view active_uid);

// The override callback: re-applies the daemon's explicit settings to a configuration before
// it is installed.
using OverrideFunc = std::function<void(config::Configuration&)>;

class Runner {
 public:
  struct RunState;
  struct SessionParts;

  Runner(std::string api_url, std::vector<ipc::CertFilterCriteria> certs_filter_criteria, base::Duration qvt_validity,
         base::Duration default_token_validity, std::string jwt_file, Settings settings, Options opts);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // ---- the channels (set once by Run, before any task that uses them starts) ----
  void SetSystrayEndpoint(std::shared_ptr<ipc::Endpoint> e) { systray_server_ = std::move(e); }
  void SetHelperEndpoint(std::shared_ptr<ipc::Endpoint> e) { helper_server_ = std::move(e); }
  const std::shared_ptr<ipc::Endpoint>& SystrayEndpoint() const { return systray_server_; }
  const std::shared_ptr<ipc::Endpoint>& HelperEndpoint() const { return helper_server_; }

  // ---- the status model ----
  // Records the latest code, message and component and marks the status changed.
  void SetStatus(const base::Context& ctx, ipc::StatusCode code, std::string message, ipc::Component component);
  // Attaches the status configuration to the next status sent.
  void SetConfigStatus(const ipc::Configuration& c);
  // The JSON of a status poll: the pending changes, or the code alone when nothing changed;
  // "ProvideFullStatus" asks for the status configuration too. Marks nothing as sent.
  base::Result<std::string> GetStatus(std::string_view request);
  // Answers a poll on the menu-bar channel. The write happens outside the Runner's lock; on
  // success the changes it carried are cleared, and a change made meanwhile stays for the next.
  void SendStatus(const base::Context& ctx, std::string_view request);
  // The status as it stands (tests and the shutdown path).
  ipc::Status CurrentStatus() const;

  // ---- the active user and authentication ----
  // A copy of the running agent configuration.
  base::Result<backend::AgentConfig> GetAgentConfig() const;
  // True for the gateway's unauthorized and forbidden errors, which also set
  // StatusTokenRejected and keep the error as the last rejection.
  bool NeedsReauth(const base::Context& ctx, const base::Error* err);
  UserAuth GetActiveAuth() const;
  void SetActiveAuth(std::shared_ptr<const token::IdentityToken> token, std::string token_string);
  void ResetActiveAuth();
  void SetActiveInfo(const ipc::UserInfo& info, std::shared_ptr<const token::IdentityToken> token);
  UserInfo ActiveUser() const;
  std::optional<base::Error> ActiveLastErr() const;
  void ClearActiveLastErr();

  // ---- function values handed to the session's components ----
  // The active token text, read from a snapshot that never waits on the Runner's lock.
  std::function<std::string()> TokenFunc() const;
  vantry::ConfigFunc CfgFunc() const;
  std::function<bool(const base::Error&)> CheckAuthFunc(base::Context session);
  std::function<void(const base::Context&)> HealthCheckFunc();
  // The running agent configuration's blockTrafficOnFailure; true without one.
  std::function<bool()> BlockTrafficFunc() const;
  // The active user name and a copy of the running configuration (empty without one).
  std::function<std::pair<std::string, config::Configuration>()> UserCfgFunc() const;
  // The computed endpoint policy of the running configuration.
  std::function<std::string()> ComputedPolicyFunc() const;

  // ---- authentication sources ----
  // The first token of: the keychain, the installation JWT, the token file, a menu-bar login.
  base::Result<std::pair<token::IdentityToken, std::string>> WaitUntilAuthenticated(const base::Context& ctx);

  // ---- configuration ----
  base::Status PullConfig(const base::Context& ctx, const OverrideFunc& override_cb);
  base::Status ApplyConfig(const base::Context& ctx, std::shared_ptr<config::Configuration> cfg,
                           const OverrideFunc& override_cb);
  void ResetConfig();
  // The session's running configuration; the session makes a fresh one before it starts.
  void SetRunnerConfig(std::shared_ptr<config::Configuration> cfg);
  // A copy of the running configuration taken under the configuration lock; null without one.
  std::shared_ptr<const config::Configuration> RunnerConfig() const;
  // Changes the running configuration in place under the configuration lock (the session's
  // own address settings); nothing happens without one.
  void UpdateRunnerConfig(const std::function<void(config::Configuration&)>& change);
  ipc::Configuration IPCConfig() const;
  // Pulls again every configRefreshInterval plus a random delay until ctx ends or the running
  // configuration is gone. Runs in the caller's task.
  void RunConfigRefresh(const base::Context& ctx, const OverrideFunc& override_cb);

  // ---- signing CA and PAC ----
  // Checks that the gateway's interception CA is trusted, asking the menu-bar client to
  // install it when it is not, and starts in session_tasks the environment update that follows
  // the shared CA file (it ends with ctx).
  base::Status ManageCerts(const base::Context& ctx, ipctransport::TaskGroup& session_tasks);
  // Sets the PAC for the session and starts in session_tasks its watch, which reports a failure
  // to the session's handles and, once ctx has ended and the session's final ping has gone,
  // takes the PAC away within 5 s.
  base::Status ManageProxyPAC(const base::Context& ctx, std::shared_ptr<LiveSession> session,
                              ipctransport::TaskGroup& session_tasks);

  // ---- the live session ----
  // Publishes the session's handles, with the addresses of its applied configuration.
  void Publish(std::shared_ptr<LiveSession> session);
  // Withdraws the session's handles, unless another session's were published since.
  void Withdraw(const std::shared_ptr<LiveSession>& session);
  // The published session; null between sessions.
  std::shared_ptr<LiveSession> Live() const;
  // The live session's handles; null without one.
  std::shared_ptr<modes::Pauser> Pauser() const;
  std::shared_ptr<connector::Connector> Connector() const;
  std::shared_ptr<vantry::Pinger> Pinger() const;

  // ---- health ----
  // Checks the live session; nothing happens without one or once ctx or the session ended.
  void RunHealthCheck(const base::Context& ctx);
  // Whether the live session's recovery probe runs.
  bool HealthProbeActive() const;
  bool BypassActive() const { return pause_state_bypass_.load(); }
  // The user's own pause choice, written by the menu-bar loop and read by the health check.
  void SetPreviousPauseState(bool paused) { previous_pause_state_.store(paused); }
  bool PreviousPauseState() const { return previous_pause_state_.load(); }
  // Waits until the recovery probe and the tasks the health check started have ended.
  void WaitForHealthTasks();

  // ---- the platform the sessions log in to ----
  void SetAPIURL(std::string url);
  std::string APIURL() const;
  void SetOrganization(std::string org);
  std::string Organization() const;

  // ---- the daemon's main loop and its sessions ----
  // Opens both channels, starts the connection-tracking consumers, runs sessions one at a time
  // and serves the menu-bar client until the root context ends or a shutdown. Returns a
  // channel's start failure, else the last session's result (a cancellation when the last
  // session was cancelled).
  base::Status Run(const base::Context& root, OverrideFunc override_cb);
  // One session: token, configuration, services and steering, until ctx ends. No error when it
  // was cancelled or the gateway rejected the credentials.
  base::Status RunSession(const base::Context& ctx, const OverrideFunc& override_cb);

  // ---- registration service ----
  // Restores the stored registration with a heartbeat or registers anew, retrying under the
  // service's back-off rules, and gives the session's running configuration.
  base::Result<std::shared_ptr<config::Configuration>> RunQvtAuthentication(const base::Context& ctx);
  // Heartbeats until ctx ends; every answer renews the credentials and re-applies the settings.
  void RunQvtHeartbeat(const base::Context& ctx, const OverrideFunc& override_cb);
  base::Duration QvtHeartbeatInterval() const;

  // ---- log bundles ----
  // Who asked for a bundle, for files at paths that came over the menu-bar channel: the user
  // whose rights create the archive (the peer of the request) and read the log location (the
  // session's user, who sent it). Unset: the daemon's own rights.
  struct LogsRequester {
    std::optional<uid_t> archive_user;
    std::optional<uid_t> log_location_user;
  };
  // Writes fresh check files and the connection summary, then makes the bundle (and uploads it
  // when asked). The archive's path, or "" after an upload.
  base::Result<std::string> SaveLogs(const base::Context& ctx, ipc::SaveLogsConfiguration settings,
                                     const LogsRequester& who = {});
  void WriteConnectionSummary();
  // Arms the diagnostic upload on an error or bypass status, disarms it on any other.
  void DiagnosticStatusTimer(const base::Context& ctx, ipc::StatusCode code);
  bool DiagnosticTimerArmed() const;

  // ---- helper channel ----
  base::Status StartHelperIPC(const base::Context& ctx, std::string name, bool share);

  // ---- fixed settings and shared pieces ----
  const Settings& settings() const { return settings_; }
  TLSSettings& TLS() { return tls_; }
  uint16_t TLSSupportedVersion() const { return tls_supported_version_.load(); }
  const std::vector<ipc::CertFilterCriteria>& CertsFilterCriteria() const { return certs_filter_criteria_; }
  base::Duration QvtValidity() const { return qvt_validity_; }
  const std::string& JWTFile() const { return jwt_file_; }
  const std::shared_ptr<ipc::Notifier<std::string>>& WaitForSigningCert() const { return wait_for_signing_cert_; }
  const std::shared_ptr<ipc::Notifier<std::string>>& WaitForToken() const { return wait_for_token_; }
  const std::shared_ptr<ipc::Notifier<std::string>>& WaitForEnforcementMessage() const {
    return wait_for_enforcement_message_;
  }
  cmd::RunCommandChan& SharedCommandChan() { return shared_command_chan_; }
  policy::DriverFailures& DriverFailures() { return driver_failures_; }
  conntrack::Stats& ConnStats() { return *conn_stats_; }
  std::atomic<int64_t>& ActiveRuns() { return active_runs_; }
  // The registration service's back-off rules, failure count and global pause; one for the
  // daemon's life, so a pause also holds back the next session.
  qvt::BackoffState& QvtBackoff() { return *qvt_backoff_; }
  base::Clock& clock() const { return clock_; }

 private:
  // The status configuration as it stands; none before the first reset.
  std::optional<ipc::Configuration> StatusConfiguration() const;
  void PublishAuth(UserAuth auth);  // with mu_ held
  void CAEnvironmentTask(base::Context ctx);
  void CheckSession(const std::shared_ptr<LiveSession>& live);
  void Probe(std::shared_ptr<LiveSession> live);
  void StartHealthTask(std::function<void()> fn);
  void StartLongTask(std::function<void()> fn, std::string_view name);

  // The session's steps (session.cpp).
  base::Status Session(const base::Context& ctx, const OverrideFunc& override_cb, SessionParts& parts);
  base::Status SetupTempProxy(const base::Context& ctx, const OverrideFunc& override_cb,
                              const std::vector<std::string>& allow_hosts, SessionParts& parts);
  base::Status TeardownTempProxy(SessionParts& parts);
  base::Status StartSteering(const base::Context& ctx, SessionParts& parts);
  void WatchPings(std::shared_ptr<vantry::Pinger> pinger, base::Context session);
  // Changes the status configuration in place under the configuration lock.
  void UpdateIPCConfig(const std::function<void(ipc::Configuration&)>& change);
  // Fails the session: sets StatusError with the error's text and the component.
  base::Error Failed(const base::Context& ctx, base::Error err, ipc::Component component);

  // The registration service (qvt.cpp).
  base::Result<std::shared_ptr<config::Configuration>> AuthenticateQvt(const base::Context& ctx,
                                                                       const base::HttpClient& client);
  base::Result<std::shared_ptr<config::Configuration>> ConfigFromQvtResponse(const base::Context& ctx,
                                                                             const qvt::Response& resp,
                                                                             bool updater_managed);
  base::Status UpdateQvtAuth(const std::string& issuer, bool updater_managed, const qvt::Response& resp);
  void UpdateQvtHeartbeatInterval(int64_t ms);
  base::Duration QvtBackoffDelay(const base::Error& failure);

  // The main loop (run.cpp) and the menu-bar dispatch (dispatch.cpp).
  base::Status RunLocked(const base::Context& root, OverrideFunc override_cb);
  void StartHeadless(RunState& rs);
  void LaunchSession(RunState& rs);
  void MenuBarLoop(std::shared_ptr<RunState> rs);
  void Dispatch(RunState& rs, const ipctransport::Message& m);
  // The messages that may replace the session; false when the loop must end (shutdown).
  bool DispatchRestart(RunState& rs, const ipctransport::Message& m);
  // False when the daemon is shutting down meanwhile.
  bool Restart(RunState& rs, ipc::MessageType type);
  bool HandleStartSession(RunState& rs, const ipctransport::Message& m);
  void HandleLoginToken(const ipctransport::Message& m);
  void HandleRenewedToken(const base::Context& ctx, const ipctransport::Message& m);
  void HandleTogglePause(const base::Context& ctx);
  void HandleForcedPauseCheck(const base::Context& ctx);
  void HandleSaveLogs(const base::Context& ctx, const ipctransport::Message& m);
  bool FromRootOrActiveUser(const ipctransport::Message& m, std::string_view what);

  // The helper channel (helper.cpp).
  void HelperReadLoop(base::Context ctx, std::shared_ptr<ipc::Server> server);
  void HelperVersionCheck(base::Context ctx, std::shared_ptr<ipc::Server> server);
  void AskHelperConfiguration(const base::Context& ctx, ipc::Server& server);
  // An upgrade question of the helper that no menu-bar client took: kept until one connects,
  // for as long as the helper waits for the answer.
  void HoldUpgradeQuestion(std::string version);
  void DeliverHeldUpgradeQuestion(const base::Context& ctx, ipc::Endpoint& tray);
  void AnswerHelperConfiguration(const base::Context& ctx, ipc::Server& server, const std::string& payload);
  // Sets the status, the pause switch and the gateway's view after a check.
  void ApplyHealth(const std::shared_ptr<LiveSession>& live, const ipc::HealthCheck& rec, bool management_disabled,
                   bool block_traffic);

  // Fixed at construction.
  const std::vector<ipc::CertFilterCriteria> certs_filter_criteria_;
  const base::Duration qvt_validity_;
  const base::Duration default_token_validity_;
  const std::string jwt_file_;
  const Settings settings_;
  Options opts_;
  base::Clock& clock_;
  TLSSettings tls_;
  std::atomic<uint16_t> tls_supported_version_;

  std::shared_ptr<ipc::Endpoint> systray_server_;
  std::shared_ptr<ipc::Endpoint> helper_server_;
  // The helper channel's state: the first configuration document for the version check, and
  // whether it was handed over.
  std::shared_ptr<ipc::Notifier<std::string>> helper_config_notifier_;
  std::atomic<bool> helper_config_handed_over_{false};
  struct HeldQuestion {
    std::string version;
    base::Clock::TimePoint asked;
  };
  std::mutex held_question_mu_;
  std::optional<HeldQuestion> held_question_;

  StatusBoard board_;

  // R: the Runner's lock.
  mutable std::shared_mutex mu_;
  std::string api_url_;
  std::string organization_;
  UserInfo active_user_;
  std::optional<base::Error> active_last_err_;
  // The active authentication; replaced whole under mu_, read through auth_mu_ alone so that
  // the token functions never wait behind the Runner's lock.
  mutable std::mutex auth_mu_;
  std::shared_ptr<const UserAuth> active_auth_;

  // C: the configuration lock.
  mutable std::shared_mutex config_mu_;
  std::shared_ptr<ipc::Configuration> ipc_config_;
  std::shared_ptr<config::Configuration> runner_config_;

  mutable std::mutex policy_mu_;
  std::shared_ptr<const std::string> computed_policy_;
  // The published session.
  mutable std::mutex live_mu_;
  std::shared_ptr<LiveSession> live_;

  std::mutex run_health_check_lock_;
  std::atomic<bool> pause_state_bypass_{false};
  std::atomic<bool> previous_pause_state_{false};
  std::atomic<int64_t> active_runs_{0};

  std::shared_ptr<ipc::Notifier<std::string>> wait_for_signing_cert_;
  std::shared_ptr<ipc::Notifier<std::string>> wait_for_token_;
  std::shared_ptr<ipc::Notifier<std::string>> wait_for_enforcement_message_;
  cmd::RunCommandChan shared_command_chan_;
  policy::DriverFailures driver_failures_;
  std::unique_ptr<conntrack::Stats> conn_stats_;
  std::unique_ptr<qvt::BackoffState> qvt_backoff_;
  // Guarded by mu_: the heartbeat period and the registration service's client.
  base::Duration qvt_heartbeat_interval_{0};
  std::shared_ptr<const base::HttpClient> qvt_http_client_;
  // Guarded by mu_: the cancel function of the armed diagnostic upload timer.
  std::shared_ptr<base::CancelFunc> diag_cancel_;

  // Ends the Runner's own waits (the diagnostic timer) when it goes.
  base::Context life_ = base::Context::Background();
  base::CancelFunc end_life_;

  // Tasks the Runner starts on its own and joins before it goes.
  struct Tasks;
  std::unique_ptr<Tasks> tasks_;
};

std::unique_ptr<Runner> NewRunner(std::string api_url, std::vector<ipc::CertFilterCriteria> certs_filter_criteria,
                                  base::Duration qvt_validity, base::Duration default_token_validity,
                                  std::string jwt_file, Settings settings, Options opts = {});

// True when the new configuration changes something the running session cannot take without
// a restart.
bool CheckForReloadChanges(const config::Configuration* running, const config::Configuration& next);

// The driver port ranges as a log value: one group per range with start and end.
logging::Attr LogDriverPortRanges(const std::vector<backend::DriverPortRange>& ranges);

// Sets the PAC on the machine's network services and starts the watch of the setting; nothing
// with system proxy management disabled.
base::Result<std::shared_ptr<platformpac::Monitor>> ManagePAC(
    const base::Context& ctx, bool management_disabled, const std::string& pac_url,
    const std::function<std::shared_ptr<platformpac::Monitor>(const base::Context&)>& run_monitor = {});

// Removes the system PAC settings that point at a daemon PAC, unless management is disabled.
base::Status DisableCorvane(const base::Context& ctx, const config::Configuration& cfg);

// The certificates of the CA file named by the agent command's "ca" setting. A file without a
// usable certificate is reported by its path: its text may be a key given by mistake.
base::Result<std::string> ReadCAFile(const std::string& path);

// The shim's port when no setting names one.
inline constexpr const char* kDefaultShimPort = "8082";

// Re-applies the agent command's explicit settings to a configuration before it is installed:
// the region from any source; every other override only when its flag was given on the
// command line or its key is in the configuration file (a default or an environment value
// leaves the gateway's value alone); the shim address always; and, unless the port is dynamic,
// the listening address and PAC URL from the configuration's listening port.
void UpdateConfigs(const initializer::Binder& settings, config::Configuration& cfg);

// A certificate that chains to an authority the machine does not trust, anywhere in the chain.
bool IsUntrustedAuthority(const base::Error& err);

// The transport state of a channel as log lines name it ("Connected", "Not Connected", ...).
std::string EndpointState(const ipc::Endpoint* e);

}  // namespace corvane::daemon::runner
