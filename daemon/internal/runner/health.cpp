/*
 * Runs the health check of the published session and acts on its result. RunHealthCheck finds the
 * live session, and CheckSession reads the agent configuration under a shared lock, validates the
 * API and gateway addresses, resends a heartbeat ping that failed earlier and builds an
 * ipc::HealthCheck record. ApplyHealth stores that record on the board; if it is unhealthy, it
 * starts a recovery probe and may pause the local proxy into bypass mode; if it is healthy, it
 * reports running and leaves bypass. Probe polls until three good passes in a row, then calls
 * CheckSession again.
 */
#include "base/select.h"
#include "base/timetext.h"
#include "daemon/internal/runner/runner.h"

namespace corvane::daemon::runner {
namespace {

// A failed pass resets the count, so the sequence good, good, bad, good leaves the count at 1, not
// 3.
constexpr int kProbeGoodPasses = 3;

// An untrusted-authority error gives just "Untrusted"; any other error gives "Unreachable: " plus
// the error's message.
std::string Reachability(const base::Error& err) {
  return IsUntrustedAuthority(err) ? "Untrusted" : "Unreachable: " + err.Message();
}

// A record counts as unhealthy if any one of its three error flags is set.
bool Unhealthy(const ipc::HealthCheck& h) { return h.api_error || h.vantry_error || h.pac_error; }

}  // namespace

// The given context is used only for this early exit; the check itself runs under the session's
// own context.
void Runner::RunHealthCheck(const base::Context& ctx) {
  if (ctx.Done()) return;
  auto live = Live();
  if (!live) {
    logging::Debug("No running session to check");
    return;
  }
  CheckSession(live);
}

// The check works on the one session it was given, under that session's context, and only
// while that session is the published one: a session torn down meanwhile is left alone.
void Runner::CheckSession(const std::shared_ptr<LiveSession>& live) {
  // Checks are serialised, including the check that Probe calls from a health task after recovery.
  std::lock_guard one_at_a_time(run_health_check_lock_);
  const base::Context& ctx = live->Context();
  if (ctx.Done() || Live() != live) return;
  logging::Debug("Running health check");

  bool management_disabled = false;
  bool block_traffic = false;
  bool tunnel_enabled = false;
  std::string pac_url, cas;
  {
    std::shared_lock lock(config_mu_);
    // Without configuration or an agent section, no record is written and the status stays as it
    // was.
    if (!runner_config_ || !runner_config_->agent) return;
    management_disabled = runner_config_->agent->SystemProxyManagementDisabled;
    block_traffic = runner_config_->agent->BlockTrafficOnFailure;
    pac_url = runner_config_->pac;
    tunnel_enabled = runner_config_->tunnel_enabled;
    cas = runner_config_->cas;
  }
  const std::string api_url = live->APIURL();
  const std::string gateway_url = live->GatewayURL();
  const std::optional<base::Error> pac_error = live->PACError();
  // The running mode is read once here; ApplyHealth reads it again for its own decisions.
  const bool proxy_mode = ActiveUser().mode == modes::RunningModeProxy;

  auto checks = certcheck::ValidateAllURLs(ctx, api_url, gateway_url, tunnel_enabled, cas,
                                           settings_.tunnel_allowed_issuers, TLSSupportedVersion(), opts_.certcheck);
  // Validation can take long, so the session is checked again before any result is used.
  if (ctx.Done() || Live() != live) {
    logging::Debug("Abandoning health check, run was torn down while probing");
    return;
  }
  // Outside proxy mode the signing and tunnel results are cleared so that they cannot set
  // vantry_error.
  if (!proxy_mode) {
    checks.signing = base::Ok();
    checks.tunnel = base::Ok();
  }

  // A ping that failed earlier is sent again, so the gateway's view and the check agree.
  const auto& pinger = live->Pinger();
  std::optional<base::Error> heartbeat_err;
  if (pinger) {
    auto [info, ok] = pinger->Notif.Get();
    if (ok && info.err) {
      if (auto st = pinger->SetStatus(ctx, info.status, info.msg); !st) heartbeat_err = st.error();
      if (heartbeat_err) {
        logging::Warn("Unable to send heartbeat ping", {*heartbeat_err});
        // When re-authentication is needed, the check ends without recording anything.
        if (NeedsReauth(ctx, &*heartbeat_err)) return;
      }
    }
  }

  ipc::HealthCheck rec;
  // A failed heartbeat sets vantry_error in every mode, but vantry_status is filled in only in
  // proxy mode.
  rec.vantry_error = !checks.gateway || !checks.signing || !checks.tunnel || heartbeat_err.has_value();
  rec.api_error = !checks.api;
  rec.last_run = base::FormatRFC3339Local(clock_.Now());
  rec.api_status = "Reachable";
  if (!checks.api) {
    logging::Warn("Unable to reach API", {checks.api.error()});
    rec.api_status = Reachability(checks.api.error());
  }
  // The gateway and PAC statuses and pac_error are produced only in proxy mode.
  if (proxy_mode) {
    if (!checks.gateway) {
      logging::Warn("Unable to reach vantry", {checks.gateway.error()});
      rec.vantry_status = Reachability(checks.gateway.error());
    } else if (!checks.signing) {
      rec.vantry_status = "Unsigned CA error: " + checks.signing.error().Message();
    } else if (!checks.tunnel) {
      rec.vantry_status = "Tunneling conflict: " + checks.tunnel.error().Message();
    } else if (heartbeat_err) {
      rec.vantry_status = "Unreachable: " + heartbeat_err->Message();
    } else {
      rec.vantry_status = "Reachable";
    }

    if (management_disabled) {
      rec.pac_status = "Unmanaged";
    } else {
      switch (live->Mode()) {
        case ProxyModeDriver:
          rec.pac_status = "Driver Enforced";
          break;
        case ProxyModePAC: {
          rec.pac = pac_url;
          if (pac_error) {
            rec.pac_error = true;
            rec.pac_status = pac_error->Message();
            break;
          }
          // A true second member makes the PAC be added again; false is reported as already
          // configured.
          auto state = platformpac::Get(ctx, false, pac_url);
          if (!state && base::Is(state.error(), platformpac::ErrNotManaged())) {
            rec.pac_status = "Unmanaged";  // no system settings to set; the PAC is served
          } else if (!state) {
            logging::Error("Unable to get PAC", {state.error()});
            rec.pac_error = true;
            rec.pac_status = "Unable to get PAC: " + state.error().Message();
          } else if (state->second) {
            if (auto st = platformpac::AddPAC(ctx, pac_url); !st) {
              logging::Error("Unable to reapply PAC", {st.error()});
              rec.pac_error = true;
              rec.pac_status = "Unable to reapply PAC: " + st.error().Message();
            } else {
              rec.pac_status = "Configured";
            }
          } else {
            rec.pac_status = "Configured";
          }
          break;
        }
        default:
          break;
      }
    }
  }
  ApplyHealth(live, rec, management_disabled, block_traffic);
}

void Runner::ApplyHealth(const std::shared_ptr<LiveSession>& live, const ipc::HealthCheck& rec,
                         bool management_disabled, bool block_traffic) {
  const base::Context& ctx = live->Context();
  // The record that was replaced is returned, so a recovery after an unhealthy record can be
  // detected.
  const auto previous = board_.RecordHealth(rec);
  const bool previous_unhealthy = previous && Unhealthy(*previous);
  const bool bypass = pause_state_bypass_.load();
  const auto& pauser = live->Pauser();
  const auto& pinger = live->Pinger();
  // The user's own pause wins: the check is recorded and nothing else changes.
  if (!bypass && pauser && pauser->Get()) return;

  if (Unhealthy(rec)) {
    // Without an address to probe nothing could ever end the probe.
    const bool discovery = ActiveUser().mode == modes::RunningModeDiscovery;
    // Discovery mode probes only the API, so an empty gateway URL matters only in the other modes.
    if (live->APIURL().empty() || (!discovery && live->GatewayURL().empty())) {
      logging::Warn("No address to probe for recovery");
    } else if (live->TryStartProbe()) {
      StartHealthTask([this, live] { Probe(live); });
    }
    // When traffic is to be blocked on failure, or there is no pauser, only the probe runs and no
    // bypass starts.
    if (block_traffic || !pauser) return;
    // Only the local proxy follows an automatic pause; the pinger and the redirector keep
    // the user's view.
    if (!pauser->Get()) pauser->Set(true, true);
    if (!pause_state_bypass_.exchange(true)) logging::Warn("Entering bypass mode");
    SetStatus(ctx, ipc::StatusBypass, "Unhealthy", ipc::ComponentProxy);
    // Later assignments take priority: a PAC error beats a gateway error, which beats the API
    // status.
    std::string msg = rec.api_status;
    if (rec.vantry_error) msg = rec.vantry_status;
    if (rec.pac_error) msg = rec.pac_status;
    if (pinger) {
      if (auto st = pinger->SetStatus(ctx, "Error", msg); !st) {
        logging::Error("Unable to send ping for bypass error", {st.error()});
      }
    }
    return;
  }

  const bool proxy_mode = ActiveUser().mode == modes::RunningModeProxy;
  if (management_disabled) {
    SetStatus(ctx, ipc::StatusRunning, "Unmanaged", ipc::ComponentProxy);
  } else if (proxy_mode) {
    SetStatus(ctx, ipc::StatusRunning, "Enforced", ipc::ComponentProxy);
  } else {
    SetStatus(ctx, ipc::StatusRunning, "Reachable", ipc::ComponentGateway);
  }
  // Bypass ends with the proxy resumed only if it was not paused before bypass began.
  if (bypass) {
    if (!previous_pause_state_.load() && pauser) pauser->Set(false, true);
    pause_state_bypass_.store(false);
    logging::Info("Exiting bypass mode due to health check success");
  }
  // Listeners are told the network is back only when the previous record was unhealthy, not on
  // every healthy check.
  if (auto c = live->Proxy(); c && previous_unhealthy) {
    StartHealthTask([c] { c->NetworkRestored(); });
  }
  if (pinger) {
    if (auto st = pinger->SetStatus(ctx, "Alive", ""); !st) logging::Error("Unable to send health check ping", {st.error()});
  }
}

// Probes the session's addresses every probe interval; after three good passes in a row the
// check runs again. Ends with the session.
void Runner::Probe(std::shared_ptr<LiveSession> live) {
  const base::Context& ctx = live->Context();
  const std::string api_url = live->APIURL();
  const std::string gateway_url = live->GatewayURL();
  int good = 0;
  for (;;) {
    // A new timer is made on each pass; Select returns 1 when the session's context is done, which
    // ends the loop.
    base::Timer timer(clock_, opts_.probe_interval);
    if (base::Select(base::RecvCase(timer.C()), base::DoneCase(ctx)) == 1) break;
    bool ok = certcheck::ValidateCert(ctx, api_url, TLSSupportedVersion(), opts_.certcheck).has_value();
    // In discovery mode a good API pass is enough, and the gateway is not probed.
    if (ok && ActiveUser().mode != modes::RunningModeDiscovery) {
      ok = certcheck::ValidateCert(ctx, gateway_url, TLSSupportedVersion(), opts_.certcheck).has_value();
    }
    good = ok ? good + 1 : 0;
    if (good >= kProbeGoodPasses) {
      // Ended first, so that a check that is still unhealthy can start the next probe.
      live->ProbeEnded();
      CheckSession(live);
      return;
    }
  }
  // This path is reached on cancellation, and ProbeEnded is called here too so that a later check
  // can start a new probe.
  live->ProbeEnded();
}

}  // namespace corvane::daemon::runner
