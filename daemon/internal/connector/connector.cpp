/*
 * Runs a local HTTP proxy that serves a PAC file and sends managed hosts through a tunnel to a
 * gateway, deciding per host with the manager's host lists and an optional computed policy. New
 * builds a shared Handler that owns the listener, HTTP dialer, policy decider and Tunneler; when a
 * manager is given it also parses hosts, updates the engine and starts a refresh task. Start then
 * runs the tunneler, the serve task and a pause watcher, and blocks until a serve error or context
 * end. host_lock guards the host lists that ParseHosts writes and IsManaged, UpdateEngine and
 * BuildPAC read.
 */
#include "daemon/internal/connector/connector.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/select.h"
#include "daemon/internal/connector/handler.h"
#include "internal/logging/log.h"
#include "pellib/policy/policy.h"

namespace corvane::daemon::connector {

using base::Fail;
using base::Ok;
using namespace std::chrono_literals;

namespace {
// Bounds one policy engine update; the deadline hangs off life_ctx, so Close cancels it as well.
constexpr auto kEngineUpdateTimeout = 10s;
// How long open connections get to finish once Start is stopping.
constexpr auto kShutdownGrace = 5s;

// The host without its port; the whole value when it has none.
std::string StripPort(std::string_view hostport) {
  // "a.test:443" gives "a.test"; "a.test" cannot be split and comes back unchanged.
  if (auto hp = base::SplitHostPort(hostport)) return hp->first;
  return std::string(hostport);
}

// {"a","b"} with " " gives "a b"; an empty vector gives "".
std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}
}  // namespace

const base::Error& ErrUpstreamUnavailable() {
  // Built once on first use and returned by reference on every call.
  static const base::Error e = base::Error::New("upstream unavailable");
  return e;
}

const base::Error& ErrNotConnected() {
  static const base::Error e = base::Errorf("{}: not connected", pellib::tunnel::ErrTunnelDown());
  return e;
}

// ---- construction ----

base::Result<std::unique_ptr<Connector>> Connector::New(Options opts) {
  // The Handler is shared so that tasks can hold it apart from the Connector.
  auto h = std::make_shared<Handler>();
  h->opts = std::move(opts);
  // A null hub in the options falls back to the default hub.
  h->hub = h->opts.hub ? h->opts.hub : &conntrack::DefaultHub();
  auto listener = base::ListenTcp(h->opts.listen_addr);
  if (!listener) return Fail(listener.error());
  h->listener = std::move(*listener);
  // Taken from the listener rather than from the option.
  h->listen_addr = h->listener->Addr();
  // life_ctx ends when Close cancels it; the refresh and pause tasks watch it.
  std::tie(h->life_ctx, h->life_cancel) = base::WithCancel(base::Context::Background());
  // From here on a failure must release the listener before New returns.
  std::unique_ptr<Connector> c(new Connector(h));

  auto dialer = httpdialer::HTTPTunnel::New(
      h->opts.gateway_url, {httpdialer::WithTLS(h->opts.tls), httpdialer::WithTokenFunc(h->opts.token_func),
                            httpdialer::WithConnectionTimeout(5s)});
  if (!dialer) return Fail(base::Errorf("unable to parse vantry URL: {}", dialer.error()));
  h->http_dialer.emplace(std::move(*dialer));

  h->decider = corvane::policy::NewDecider();
  TunnelerOptions to;
  to.token_func = h->opts.token_func;
  to.check_auth_func = h->opts.check_auth_func;
  to.paused = [p = h->opts.pauser] { return p && p->Get(); };
  to.clock = h->opts.clock;
  // The tunnel is enabled only when the option is set, a gateway URL is given and the token
  // function returns a non-empty token at this moment; otherwise new_client stays unset.
  if (h->opts.tunnel_enabled && !h->opts.gateway_url.empty() && h->opts.token_func && !h->opts.token_func().empty()) {
    h->tunnel_on = true;
    to.new_client = [url = h->opts.gateway_url, proxy = h->opts.tunnel_proxy, hub = h->hub](
                        const base::Context& ctx,
                        const std::string& token) -> base::Result<std::shared_ptr<pellib::tunnel::Client>> {
      std::vector<pellib::tunnel::ClientOption> o;
      // The connect observer is added only while the hub is enabled.
      if (hub->Enabled()) o.push_back(pellib::tunnel::WithConnectObserver(TrackRemote(*hub)));
      return pellib::tunnel::NewClient(ctx, url, token, proxy ? &*proxy : nullptr, o);
    };
  }
  h->tun = std::make_unique<Tunneler>(std::move(to));

  // Without a manager there are no host lists and no refresh task.
  if (!h->opts.manager) return c;
  if (auto st = h->ParseHosts(h->opts.manager->Info()); !st) {
    return Fail(base::Errorf("unable to parse hosts: {}", st.error()));
  }
  if (h->opts.engine) {
    if (auto st = h->UpdateEngine(); !st) return Fail(base::Errorf("unable to update policy engine: {}", st.error()));
  }
  auto sub = h->opts.manager->Subscribe();
  // The task holds the state weakly: it must not keep the proxy alive.
  std::weak_ptr<Handler> weak = h;
  base::Context life = h->life_ctx;
  h->tasks.Go(
      [weak, sub, life] {
        for (;;) {
          // Select returns the index of the ready case; any case but the manager's signal means
          // life_ctx ended, so the task exits.
          if (base::Select(base::RecvCase(sub->C()), base::DoneCase(life)) != 0) return;
          auto self = weak.lock();
          // Fails once the Handler is gone, which ends the task.
          if (!self) return;
          // A parse failure keeps the previous host lists, since ParseHosts changes them only on
          // success.
          if (auto st = self->ParseHosts(self->opts.manager->Info()); !st) {
            logging::Error("Unable to parse refreshed hosts", {st.error()});
          }
          if (self->opts.engine) {
            if (auto st = self->UpdateEngine(); !st) logging::Error("Unable to update policy engine", {st.error()});
          }
        }
      },
      "proxy-refresh");
  return c;
}

Connector::~Connector() {
  // Close stops accepting and cancels life_ctx first, so the task groups waited on below can end;
  // health_tasks is waited on only after the tunneler is released.
  Close();
  h_->conn_tasks.Wait();
  h_->tasks.Wait();
  h_->tun.reset();  // ends the supervisor's tasks
  h_->health_tasks.Wait();
}

// ---- hosts and policy ----

base::Status Connector::Handler::ParseHosts(const vantry::Info& info) {
  // Compiled as the steering engine compiles them, so that both see a host alike: names are
  // the same in any case and with a final dot.
  auto rules = policy::PacMatchesToCompiledRules(info.hosts, policy::Action::kProxy);
  // Returning here before taking the lock leaves all three lists unchanged.
  if (!rules) return Fail(rules.error());
  std::unique_lock lock(host_lock);
  excluded_hosts = info.excluded_hosts;
  managed_hosts = info.hosts;
  globed_hosts = std::move(*rules);
  return Ok();
}

bool Connector::Handler::IsManaged(std::string_view hostport) {
  const std::string host = policy::NormalizeHost(hostport);
  std::shared_lock lock(host_lock);
  // True when any compiled rule matches; with no rules no host is managed.
  return std::any_of(globed_hosts.begin(), globed_hosts.end(),
                     [&](const policy::CompiledRule& r) { return r.host_glob.Match(host); });
}

base::Status Connector::Handler::RunEndpointPolicy(const base::Context& ctx, std::string_view hostport) {
  const std::string text = opts.computed_policy ? opts.computed_policy() : std::string();
  // With no policy function or empty policy text every host is allowed.
  if (text.empty()) return Ok();
  const std::string host = StripPort(hostport);
  corvane::policy::EndpointInput in;
  in.Host = host;
  corvane::policy::EndpointDecision d;
  if (auto st = decider->Endpoint(ctx, text, pellib::policy::kEndpointBaseLibrary, in, &d); !st) {
    logging::Error("Unable to check if host is policed", {{"host", host}, st.error()});
    // An evaluation error is logged and the host allowed, so policy failures never block traffic.
    return Ok();
  }
  if (d.Action == corvane::policy::kActionDeny) {
    if (d.Messages.empty()) return Fail(fmt::format("{} is not an allowed host", host));
    // Messages {"blocked","here"} give the error "blocked here".
    return Fail(Join(d.Messages, " "));
  }
  if (d.Action == corvane::policy::kActionReport) {
    // Report allows the host and only logs a warning.
    logging::Warn("Host will be reported on based on computed policy", {{"host", host}, {"msgs", d.Messages}});
  }
  return Ok();
}

std::vector<std::string> Connector::Handler::MergeComputedPolicyDomains(const base::Context& ctx,
                                                                        const std::vector<std::string>& hosts) {
  const std::string text = opts.computed_policy ? opts.computed_policy() : std::string();
  // As in RunEndpointPolicy, a missing policy or an evaluation error leaves the host list
  // unchanged.
  if (text.empty()) return hosts;
  corvane::policy::EndpointDecision d;
  if (auto st = decider->Endpoint(ctx, text, pellib::policy::kEndpointBaseLibrary, {}, &d); !st) {
    logging::Debug("Unable to retrieve domains from computed policy", {st.error()});
    return hosts;
  }
  std::vector<std::string> out = hosts;
  for (const auto& domain : d.Domains) {
    // "example.com" becomes "*example.com"; "*.x.test" stays as it is.
    std::string pattern = domain.starts_with("*") ? domain : "*" + domain;
    // A domain the policy names twice is listed once, like one already managed.
    if (std::find(out.begin(), out.end(), pattern) == out.end()) out.push_back(std::move(pattern));
  }
  return out;
}

base::Status Connector::Handler::UpdateEngine() {
  auto [ctx, cancel] = base::WithTimeout(life_ctx, kEngineUpdateTimeout);
  base::CancelOnExit guard(cancel);
  std::vector<std::string> excluded, managed;
  {
    // The lists are copied under the lock so that Update runs without holding it.
    std::shared_lock lock(host_lock);
    excluded = excluded_hosts;
    managed = managed_hosts;
  }
  return opts.engine->Update(excluded, MergeComputedPolicyDomains(ctx, managed));
}

std::string Connector::Handler::BuildPAC(const base::Context& ctx) {
  std::vector<pac::Match> first, second;
  pac::Exits fallback;
  const pac::Exit direct{"DIRECT", ""};
  if (!opts.default_allow_hosts.empty()) {
    for (const auto& h : opts.default_allow_hosts) second.push_back({h, {direct}});
    // The temporary proxy's catch-all names no port on purpose.
    fallback = {{"PROXY", "127.0.0.1"}};
  } else {
    pac::Exits proxy{{"PROXY", listen_addr}};
    // Browsers go direct when the proxy cannot be reached, unless traffic must fail closed.
    if (opts.block_traffic_func && !opts.block_traffic_func()) proxy.push_back(direct);
    // The shared lock stays held while MergeComputedPolicyDomains evaluates the policy.
    std::shared_lock lock(host_lock);
    for (const auto& h : excluded_hosts) first.push_back({h, {direct}});
    for (auto& h : MergeComputedPolicyDomains(ctx, managed_hosts)) second.push_back({std::move(h), proxy});
    fallback = {direct};
  }
  std::string out;
  // Build streams the PAC in pieces, each appended to out; excluded hosts come before the proxied
  // list.
  auto st = pac::Build(
      [&out](std::string_view piece) {
        out.append(piece);
        return Ok();
      },
      first, second, fallback);
  // On a build error whatever was appended so far is still returned.
  if (!st) logging::Error("Unable to build PAC", {st.error()});
  return out;
}

// ---- life ----

base::Status Connector::Start(const base::Context& ctx) {
  // The shared_ptr copy keeps the Handler alive for the tasks' lambdas.
  auto h = h_;
  h->main_ctx = ctx;
  h->started.store(true);
  h->tun->Start(ctx);

  h->tasks.Go([h] { h->Serve(); }, "proxy-serve");

  if (h->opts.pauser) {
    auto sig = h->opts.pauser->SubscribeAll();
    base::Context life = h->life_ctx;
    h->tasks.Go(
        [h, sig, ctx, life] {
          for (;;) {
            if (base::Select(base::RecvCase(sig->C()), base::DoneCase(ctx), base::DoneCase(life)) != 0) return;
            bool paused = h->opts.pauser->Get();
            // Leaving pause clears the failure count, so retries start afresh.
            if (!paused) h->failures.Reset();
            h->tun->Pause(paused);
          }
        },
        "proxy-pause");
  }
  logging::Info("Started local proxy");

  std::optional<base::Error> err;
  // Blocks until Serve reports an error or ctx ends.
  base::Select(base::RecvCase(h->serve_errors, err), base::DoneCase(ctx));
  if (err) {
    logging::Error("Stopping local proxy due to error", {*err});
    return Fail(*err);
  }
  logging::Info("Stopping local proxy");
  h->listener->Close();
  // Open connections get kShutdownGrace to finish; false means the deadline passed.
  if (!h->CloseConns(true, kShutdownGrace)) {
    logging::Error("Unable to shutdown connector", {base::ErrDeadlineExceeded()});
  }
  // A cancelled ctx is returned as an error even after a clean stop.
  if (auto e = ctx.Err()) return Fail(*e);
  return Ok();
}

void Connector::Close() {
  h_->listener->Close();
  // Unlike Start's shutdown, Close gives connections no grace period.
  h_->CloseConns(false, {});
  if (h_->life_cancel) h_->life_cancel();
}

std::string Connector::ListenAddr() const { return h_->listen_addr; }

base::Result<std::unique_ptr<base::Conn>> Connector::DialUpstream(const base::Context& ctx, std::string_view addr) {
  return h_->DialUpstream(ctx, addr);
}

base::Status Connector::UpdateToken(const base::Context& ctx) { return h_->tun->UpdateToken(ctx); }

void Connector::NetworkRestored() {
  // Clears counted failures before asking the tunneler to retry at once.
  h_->failures.Reset();
  h_->tun->RetryNow();
}

}  // namespace corvane::daemon::connector
