// The handles of one running session that work outside the session uses: the health check and
// its recovery probe, and the menu-bar messages that pause, resume, renew the token or report
// the network extension.
//
// The session makes one and publishes it on the Runner once its configuration is applied and
// its pinger stands, then fills in what its later steps decide (how it steers, a failure of the
// PAC watch); the first thing its teardown does is withdraw it. Nobody reaches a session's pause
// switch, local proxy or pinger other than through the published one, so a check that comes
// between a restart and the next session's configuration finds nothing and does nothing.
//
// Thread-safe: the setters run on the session's task, the getters anywhere.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "daemon/internal/connector/connector.h"
#include "internal/modes/modes.h"
#include "internal/vantry/pinger.h"

namespace corvane::daemon::runner {

// How the current session steers traffic.
enum ProxyMode : int {
  ProxyModeNone = 1,    // nothing steered: just started, management disabled, or mode "Discovery"
  ProxyModePAC = 2,     // the system proxy auto-configuration points at the local proxy
  ProxyModeDriver = 3,  // the network extension steers flows to the loopback shim
};

class LiveSession {
 public:
  struct Handles {
    std::shared_ptr<modes::Pauser> pauser;        // proxy mode only
    std::shared_ptr<connector::Connector> proxy;  // proxy mode only
    std::shared_ptr<vantry::Pinger> pinger;
  };

  // ctx is the session's own context: it ends when the session is torn down.
  LiveSession(base::Context ctx, Handles handles) : ctx_(std::move(ctx)), handles_(std::move(handles)) {}

  const base::Context& Context() const { return ctx_; }
  const std::shared_ptr<modes::Pauser>& Pauser() const { return handles_.pauser; }
  const std::shared_ptr<connector::Connector>& Proxy() const { return handles_.proxy; }
  const std::shared_ptr<vantry::Pinger>& Pinger() const { return handles_.pinger; }

  // The platform's and the gateway's address as the session's configuration has them; the
  // Runner sets them when it publishes the session.
  void SetAddresses(std::string api_url, std::string gateway_url);
  std::string APIURL() const;
  std::string GatewayURL() const;

  void SetProxyMode(ProxyMode m) { mode_.store(m); }
  ProxyMode Mode() const { return mode_.load(); }

  // The failure the PAC watch ended with; the health check reports it.
  void SetPACError(std::optional<base::Error> err);
  std::optional<base::Error> PACError() const;

  // The recovery probe: at most one per session. TryStartProbe is true for the one caller that
  // may start it; the probe calls ProbeEnded when it goes.
  bool TryStartProbe() { return !probe_active_.exchange(true); }
  void ProbeEnded() { probe_active_.store(false); }
  bool ProbeActive() const { return probe_active_.load(); }

 private:
  const base::Context ctx_;
  const Handles handles_;
  std::atomic<ProxyMode> mode_{ProxyModeNone};
  std::atomic<bool> probe_active_{false};
  mutable std::mutex mu_;
  std::string api_url_;
  std::string gateway_url_;
  std::optional<base::Error> pac_error_;
};

inline void LiveSession::SetAddresses(std::string api_url, std::string gateway_url) {
  std::lock_guard lock(mu_);
  api_url_ = std::move(api_url);
  gateway_url_ = std::move(gateway_url);
}
inline std::string LiveSession::APIURL() const {
  std::lock_guard lock(mu_);
  return api_url_;
}
inline std::string LiveSession::GatewayURL() const {
  std::lock_guard lock(mu_);
  return gateway_url_;
}
inline void LiveSession::SetPACError(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  pac_error_ = std::move(err);
}
inline std::optional<base::Error> LiveSession::PACError() const {
  std::lock_guard lock(mu_);
  return pac_error_;
}

}  // namespace corvane::daemon::runner
