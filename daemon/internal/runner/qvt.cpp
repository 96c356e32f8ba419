// Sessions whose token came through the registration service: restore the stored registration
// (or register anew), take the configuration from the service's settings, and keep a heartbeat
// that renews the credentials and the settings, all under the service's own back-off rules.
#include "base/select.h"
#include "base/tls.h"
#include "daemon/internal/runner/runner.h"
#include "internal/qvt/config.h"
#include "internal/qvt/errors/errors.h"
#include "internal/qvt/settings.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;

// Used while the service has given no positive update interval.
constexpr base::Duration kDefaultHeartbeat = 10min;
// The floor under every back-off delay, so a zero or negative delay from the policy never becomes
// a tight retry loop.
constexpr base::Duration kMinimumDelay = 1s;
constexpr std::string_view kHealthy = "HEALTHY";

}  // namespace

base::Duration Runner::QvtHeartbeatInterval() const {
  std::shared_lock lock(mu_);
  return qvt_heartbeat_interval_ > base::Duration(0) ? qvt_heartbeat_interval_ : kDefaultHeartbeat;
}

// Zero or negative milliseconds restore the default. With a 64-bit nanosecond count kMaxMs is
// 9223372036854, so 9223372036855 ms already becomes Duration::max().
void Runner::UpdateQvtHeartbeatInterval(int64_t ms) {
  std::unique_lock lock(mu_);
  // Past what nanoseconds hold, the period is held at the clock's end rather than wrapped.
  constexpr int64_t kMaxMs = base::Duration::max().count() / 1000000;
  if (ms <= 0) {
    qvt_heartbeat_interval_ = kDefaultHeartbeat;
  } else if (ms > kMaxMs) {
    qvt_heartbeat_interval_ = base::Duration::max();
  } else {
    qvt_heartbeat_interval_ = base::Duration(std::chrono::milliseconds(ms));
  }
}

base::Duration Runner::QvtBackoffDelay(const base::Error& failure) {
  base::Duration d = qvt_backoff_->Delay(failure);
  return d <= base::Duration(0) ? kMinimumDelay : d;
}

// Repeats AuthenticateQvt until it succeeds, the context ends, or a failure is not a request
// error. Each try first waits on the back-off policy, and a request failure then sleeps the
// policy's delay on the daemon's clock before the next try.
base::Result<std::shared_ptr<config::Configuration>> Runner::RunQvtAuthentication(const base::Context& ctx) {
  // The service's own client: the daemon's trust, at least TLS 1.2, no proxy and no limits of
  // its own (the session's context bounds every call).
  base::HttpClientOptions o = tls_.HttpOptions();
  o.shared_min_tls_version.reset();
  o.min_tls_version = base::kTls12;
  o.proxy.clear();
  o.proxy_from_environment = false;
  o.timeout = std::chrono::milliseconds(0);
  auto client = std::make_shared<const base::HttpClient>(o);
  {
    std::unique_lock lock(mu_);
    // Stored so RunQvtHeartbeat sends its heartbeats through the same client; until then a
    // heartbeat fails with "no registration service client".
    qvt_http_client_ = client;
  }
  for (;;) {
    if (auto st = qvt_backoff_->Wait(ctx); !st) return base::Fail(st.error());
    auto cfg = AuthenticateQvt(ctx, *client);
    if (cfg) {
      qvt_backoff_->Reset();
      return cfg;
    }
    // A cancelled or expired context is reported in place of the request's own error.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    // Local and validation failures are not retried.
    if (!qvt::errors::IsRequestError(cfg.error())) return base::Fail(cfg.error());
    const base::Duration delay = QvtBackoffDelay(cfg.error());
    logging::Warn("Unable to authenticate with QVT", {{"delay", delay}, cfg.error()});
    if (auto st = base::Sleep(ctx, delay, clock_); !st) return base::Fail(st.error());
  }
}

// Looks for a registration in order: the active auth's, then the keyring entry for the session
// token's issuer, then the one for the JWT file's issuer. A found one is restored with a
// heartbeat; otherwise the JWT registers anew. The answer's credentials are saved and published
// before its interval, error handling and settings are taken.
base::Result<std::shared_ptr<config::Configuration>> Runner::AuthenticateQvt(const base::Context& ctx,
                                                                             const base::HttpClient& client) {
  const UserAuth auth = GetActiveAuth();
  std::optional<qvt::auth::Info> record = auth.qvt;
  std::optional<qvt::JWTConfig> jwt;
  std::string issuer;
  bool updater_managed = false;
  if (!record) {
    // An empty issuer or a keyring miss just falls through to the JWT file.
    if (std::string iss = qvt::GetQvtIssuer(auth.token_string); !iss.empty()) {
      if (auto loaded = qvt::auth::LoadRegistrationAuth(iss, settings_.machine_id); loaded) record = std::move(*loaded);
    }
  }
  if (!record) {
    // These are local failures, which RunQvtAuthentication returns at once without a request.
    if (jwt_file_.empty()) return base::Fail("qvt JWT file not configured");
    auto read = qvt::ReadJWTConfig(jwt_file_);
    if (!read) return base::Fail(base::Errorf("unable to read QVT JWT config: {}", read.error()));
    if (!*read || (*read)->Token().empty()) return base::Fail("qvt JWT configuration is empty");
    jwt = std::move(**read);
    issuer = jwt->GetTokenIssuer();
    auto loaded = qvt::auth::LoadRegistrationAuth(issuer, settings_.machine_id);
    if (loaded) {
      record = std::move(*loaded);
    } else {
      logging::Debug("Unable to load QVT auth from keyring", {loaded.error()});
    }
  }

  base::Result<qvt::Response> resp = base::Fail("unreachable");
  if (record) {
    // A restored record's issuer and updater flag replace any taken from the JWT file.
    issuer = record->issuer;
    updater_managed = record->updaterManaged;
    resp = qvt::Heartbeat(ctx, settings_.hostname, &*record, client, kHealthy);
    if (!resp) return base::Fail(base::Errorf("unable to restore QVT registration: {}", resp.error()));
  } else {
    updater_managed = jwt->IsQvtUpdaterManaged();
    resp = qvt::Register(ctx, &*jwt, settings_.hostname, client);
    if (!resp) return base::Fail(base::Errorf("unable to register with QVT: {}", resp.error()));
  }
  if (auto st = UpdateQvtAuth(issuer, updater_managed, *resp); !st) return base::Fail(st.error());
  UpdateQvtHeartbeatInterval(resp->configuration_update_interval_ms);
  qvt_backoff_->UpdateErrorHandling(resp->error_handling);
  return ConfigFromQvtResponse(ctx, *resp, updater_managed);
}

// The response's credentials are stamped with the issuer and updater flag, saved to the keyring
// under the machine id, and only then published. A failed save leaves the active auth as it was.
base::Status Runner::UpdateQvtAuth(const std::string& issuer, bool updater_managed, const qvt::Response& resp) {
  auto record = qvt::AuthFromResponse(&resp);
  if (!record) return base::Fail(base::Errorf("unable to extract QVT authentication: {}", record.error()));
  record->issuer = issuer;
  record->updaterManaged = updater_managed;
  if (auto st = qvt::auth::SaveRegistrationAuth(settings_.machine_id, &*record); !st) {
    return base::Fail(base::Errorf("unable to save QVT authentication: {}", st.error()));
  }
  // The lock is held from reading the active auth to publishing it, so two updates run one after
  // the other.
  std::unique_lock lock(mu_);
  UserAuth auth = GetActiveAuth();
  auth.qvt = std::move(*record);
  auth.qvt_authed = true;
  PublishAuth(std::move(auth));
  return base::Ok();
}

// Turns the service's settings into an agent configuration and assembles the full configuration
// around it; with no session token an empty identity is used.
base::Result<std::shared_ptr<config::Configuration>> Runner::ConfigFromQvtResponse(const base::Context& ctx,
                                                                                   const qvt::Response& resp,
                                                                                   bool updater_managed) {
  auto agent = qvt::AISettingsToAgentConfig(resp.component.realm, resp.aisecurity);
  if (!agent) return base::Fail(base::Errorf("unable to translate QVT settings: {}", agent.error()));
  const UserAuth auth = GetActiveAuth();
  const token::IdentityToken identity = auth.token ? *auth.token : token::IdentityToken{};
  const std::string user = fmt::format("{}@{}", ActiveUser().username, settings_.hostname);
  auto cfg = std::make_shared<config::Configuration>();
  if (auto st = config::Get(ctx, user, tls_.HttpOptions(), identity, auth.token_string, cfg.get(), &*agent,
                            opts_.config);
      !st) {
    return base::Fail(base::Errorf("unable to assemble QVT configuration: {}", st.error()));
  }
  // The service manages this endpoint's updates: the daemon never updates it itself.
  if (updater_managed && cfg->agent) {
    cfg->agent->ReleaseTrain = "Manual";
    cfg->agent->ReleaseTrainOffset = 0;
    cfg->agent->ReleaseTrainVersion.clear();
    cfg->agent->AttendedUpgrades = false;
  }
  return cfg;
}

// Runs until ctx ends or the back-off wait fails. A failed heartbeat retries after the back-off
// delay, and a failed save after the full period. A success resets the back-off, takes the
// service's new period and applies the settings; a failure there keeps the new period. With a 60 s
// interval the next beat goes 60 s after the previous one.
void Runner::RunQvtHeartbeat(const base::Context& ctx, const OverrideFunc& override_cb) {
  base::Duration period = QvtHeartbeatInterval();
  base::Duration wait = period;
  for (;;) {
    {
      base::Timer timer(clock_, wait);
      // Index 1 is the context's end, which stops the task.
      if (base::Select(base::RecvCase(timer.C()), base::DoneCase(ctx)) == 1) return;
    }
    if (!qvt_backoff_->Wait(ctx)) return;
    const UserAuth auth = GetActiveAuth();
    std::shared_ptr<const base::HttpClient> client;
    {
      std::shared_lock lock(mu_);
      client = qvt_http_client_;
    }
    base::Result<qvt::Response> resp = base::Fail("no registration service client");
    // A session without a stored record sends the heartbeat with no record.
    if (client) resp = qvt::Heartbeat(ctx, settings_.hostname, auth.qvt ? &*auth.qvt : nullptr, *client, kHealthy);
    if (!resp) {
      if (ctx.Done()) return;
      wait = QvtBackoffDelay(resp.error());
      logging::Warn("Unable to send QVT heartbeat", {{"delay", wait}, resp.error()});
      continue;
    }
    // The issuer and updater flag carry over from the current record: empty and false without one.
    const std::string issuer = auth.qvt ? auth.qvt->issuer : "";
    const bool updater_managed = auth.qvt && auth.qvt->updaterManaged;
    if (auto st = UpdateQvtAuth(issuer, updater_managed, *resp); !st) {
      logging::Error("Unable to update QVT authentication", {st.error()});
      wait = period;
      continue;
    }
    UpdateQvtHeartbeatInterval(resp->configuration_update_interval_ms);
    qvt_backoff_->UpdateErrorHandling(resp->error_handling);
    qvt_backoff_->Reset();
    period = QvtHeartbeatInterval();
    wait = period;
    auto cfg = ConfigFromQvtResponse(ctx, *resp, updater_managed);
    if (!cfg) {
      logging::Error("Unable to process QVT configuration", {cfg.error()});
      continue;
    }
    if (auto st = ApplyConfig(ctx, *cfg, override_cb); !st) {
      logging::Error("Unable to apply QVT configuration", {st.error()});
    }
  }
}

}  // namespace corvane::daemon::runner
