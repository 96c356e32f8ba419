// The local proxy: the daemon's loopback HTTP proxy in a session of mode "Proxy".
//
// It serves the PAC file at "/_pellory/proxy.pac", accepts CONNECT requests, refuses hosts that
// the organisation's endpoint policy denies (403), and joins every allowed connection either to
// the gateway (managed hosts) or directly to the destination. It keeps the gateway's host lists
// and the policy's domains in the host-rule engine, and owns the upstream dialer and the tunnel
// supervisor, so that the loopback shim reaches the gateway through DialUpstream too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/tls.h"
#include "daemon/internal/policy/engine.h"
#include "internal/conntrack/conntrack.h"
#include "internal/modes/modes.h"
#include "internal/vantry/client.h"
#include "pellib/tunnel/tunnel.h"

namespace corvane::daemon::connector {

inline constexpr std::string_view kPACPath = "/_pellory/proxy.pac";

// Upstream dialing was declined because the agent is paused.
const base::Error& ErrUpstreamUnavailable();  // "upstream unavailable"
// Closes a tunnel attempt that found no usable tunnel; wraps the tunnel-down error.
const base::Error& ErrNotConnected();  // "tunnel client: tunnel down or not usable: not connected"

// What the proxy needs of the gateway's platform-information manager.
class PlatformInfoSource {
 public:
  virtual ~PlatformInfoSource() = default;
  // The current platform information (managed and excluded hosts).
  virtual vantry::Info Info() = 0;
  // A new queue signalled after each refresh attempt.
  virtual std::shared_ptr<base::Signal> Subscribe() = 0;
};

struct Options {
  // "127.0.0.1:0" for a dynamic port, else "127.0.0.1:<port>".
  std::string listen_addr = "127.0.0.1:0";
  // The gateway proxy URL; empty in the temporary proxy of a forced authentication.
  std::string gateway_url;
  std::function<std::string()> token_func;
  // None: no host lists and no refresh. Must outlive the proxy.
  PlatformInfoSource* manager = nullptr;
  // The session's pause switch; none means never paused. Must outlive the proxy.
  modes::Pauser* pauser = nullptr;
  // TLS settings for the gateway dialer; none trusts the system roots.
  std::shared_ptr<const base::TlsConfig> tls;
  // The visited-domain reporter's ReportHost; none in the temporary proxy.
  std::function<void(std::string_view host)> report_host;
  // Non-empty only in the temporary proxy of a forced authentication.
  std::vector<std::string> default_allow_hosts;
  bool tunnel_enabled = false;
  // The upstream proxy of the tunnel; none goes straight to the gateway.
  std::optional<pellib::tunnel::ProxyConfig> tunnel_proxy;
  // True when the error means the credentials were rejected.
  std::function<bool(const base::Error&)> check_auth_func;
  // Runs the daemon's health check.
  std::function<void(const base::Context&)> health_check_func;
  // The session's host-rule engine, or none. Must outlive the proxy.
  policy::Engine* engine = nullptr;
  // True when traffic must fail closed.
  std::function<bool()> block_traffic_func;
  // The organisation's computed endpoint policy; empty text means no policy.
  std::function<std::string()> computed_policy;

  // The connection-tracking hub; the process's when null.
  conntrack::Hub* hub = nullptr;
  // The tunnel supervisor's clock; the system clock when null.
  base::Clock* clock = nullptr;
};

class Connector {
 public:
  // Binds the listener and builds the handler: the host lists, the policy engine's rules and
  // the refresh task when a manager is given.
  static base::Result<std::unique_ptr<Connector>> New(Options opts);
  // Closes and waits for the proxy's own tasks. Spliced connections live on in their splicer.
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Serves until ctx ends (then shuts down gracefully, at most 5 s) or serving fails.
  base::Status Start(const base::Context& ctx);
  // Closes the server and the listener; also after Start returned, or without Start.
  void Close();
  // The bound address, "127.0.0.1:<port>".
  std::string ListenAddr() const;

  // A connection to addr ("host:port") through the gateway: a tunnel stream when one is up,
  // else CONNECT through the gateway proxy. The tracked connection in ctx records attempts.
  base::Result<std::unique_ptr<base::Conn>> DialUpstream(const base::Context& ctx, std::string_view addr);
  // Hands a renewed token to the live tunnel.
  base::Status UpdateToken(const base::Context& ctx);
  // The health check found the network back: failure count to 0, tunnel retried at once.
  void NetworkRestored();

  struct Handler;

 private:
  explicit Connector(std::shared_ptr<Handler> h) : h_(std::move(h)) {}
  std::shared_ptr<Handler> h_;
};

// The connect observer that turns the tunnel's reverse dials into tracked connections.
pellib::tunnel::ConnectObserver TrackRemote(conntrack::Hub& hub);

// The tracked target of "host:port": the whole text and port 0 when it does not split; a port
// that is not a number counts as 0.
conntrack::Target TargetOf(std::string_view hostport);

// ---- failure counting of upstream dials ----

// Whether an error means the caller gave up rather than the network failing.
bool IsCancellation(const base::Error& err);
// Whether an error means the network is down: a name-resolution failure, or permission denied,
// network unreachable or connection aborted from the system.
bool IsNetworkDown(const base::Error& err);

// Counts failed dials and tells when a health check is due: at the 10th counted failure
// (successes in between take one back each), or at once on the first failure that shows the
// network down, with at most one such check at a time.
class FailureCounter {
 public:
  enum class Check { kNone, kThreshold, kNetworkDown };
  static constexpr int64_t kThreshold = 10;

  // Rejected credentials and cancellations are to be filtered out by the caller.
  Check Failed(const base::Error& err);
  void Succeeded();
  void Reset() { count_.store(0); }
  // Called when a network-down check ends, whatever its result.
  void ProbeEnded() { probing_.store(false); }
  int64_t Count() const { return count_.load(); }
  bool Probing() const { return probing_.load(); }

 private:
  std::atomic<int64_t> count_{0};
  std::atomic<bool> probing_{false};
};

}  // namespace corvane::daemon::connector
