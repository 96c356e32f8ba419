// The local proxy's state, shared by its serving tasks, the dialer and the refresh tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/httphead.h"
#include "daemon/internal/connector/connector.h"
#include "daemon/internal/connector/internal/httpdialer/httpdialer.h"
#include "daemon/internal/connector/tunneler.h"
#include "daemon/internal/pac/pac.h"
#include "daemon/internal/policy/glob.h"
#include "internal/policy/decider.h"
#include "ipctransport/taskgroup.h"

namespace corvane::daemon::connector {

struct Connector::Handler : std::enable_shared_from_this<Connector::Handler> {
  Options opts;
  conntrack::Hub* hub = nullptr;
  std::unique_ptr<base::Listener> listener;
  std::string listen_addr;
  std::unique_ptr<corvane::policy::Decider> decider;
  std::optional<httpdialer::HTTPTunnel> http_dialer;
  std::unique_ptr<Tunneler> tun;
  bool tunnel_on = false;  // the supervisor has a client factory
  FailureCounter failures;

  std::shared_mutex host_lock;
  std::vector<std::string> excluded_hosts;
  std::vector<std::string> managed_hosts;
  std::vector<policy::CompiledRule> globed_hosts;

  base::Context main_ctx = base::Context::Background();
  std::atomic<bool> started{false};
  // Ends with Close or destruction: the refresh task and every request in flight.
  base::Context life_ctx = base::Context::Background();
  base::CancelFunc life_cancel;

  // Connections being served and not taken over; busy ones are handling a request.
  std::mutex conns_mu;
  std::condition_variable conns_cv;
  std::unordered_map<base::Conn*, bool> conns;
  bool closing = false;  // under conns_mu: new connections are closed at once
  // A serving failure other than the normal closing, offered without blocking.
  base::Chan<base::Error> serve_errors{1};

  ipctransport::TaskGroup tasks;         // serving, pause watcher, refresh
  ipctransport::TaskGroup conn_tasks;    // one per accepted connection
  ipctransport::TaskGroup health_tasks;  // health checks started by failed dials

  bool Paused() const { return opts.pauser && opts.pauser->Get(); }

  // ---- hosts and policy (connector.cpp) ----
  base::Status ParseHosts(const vantry::Info& info);
  bool IsManaged(std::string_view hostport);
  base::Status RunEndpointPolicy(const base::Context& ctx, std::string_view hostport);
  std::vector<std::string> MergeComputedPolicyDomains(const base::Context& ctx, const std::vector<std::string>& hosts);
  base::Status UpdateEngine();
  std::string BuildPAC(const base::Context& ctx);

  // ---- serving (server.cpp) ----
  void Serve();
  void ServeConn(std::unique_ptr<base::SocketConn> conn);
  // Answers one request. Returns true when the connection was taken over (CONNECT).
  bool ServeHTTP(const base::RequestHead& req, std::unique_ptr<base::SocketConn>& conn, std::string& buffered);
  bool ServeConnect(const base::Context& ctx, conntrack::Conn tracked, std::string_view host, bool managed,
                    std::unique_ptr<base::SocketConn>& conn, std::string& buffered);
  // Closes every connection not taken over; with graceful, only idle ones, waiting up to
  // `grace` for the busy ones. False when busy ones had to be cut.
  bool CloseConns(bool graceful, std::chrono::nanoseconds grace);

  // ---- dialing (upstream.cpp) ----
  base::Result<std::unique_ptr<base::Conn>> DialUpstream(const base::Context& ctx, std::string_view addr);
  void CountFailure(const base::Error& err);
  void StartHealthCheck(bool network_down);
};

}  // namespace corvane::daemon::connector
