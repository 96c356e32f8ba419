// One session: obtain a token, get the organisation's configuration (from the gateway or the
// registration service), install it, start reporting, the local proxy and the pinger, steer the
// machine's traffic, scan, check health, and serve until the session is cancelled. Teardown
// runs in a fixed order: the session's services stop at once, the pinger sends its final
// "Stopped" ping, and only then does the network extension stop steering.
#include <filesystem>

#include "base/duration.h"
#include "base/select.h"
#include "daemon/internal/connector/connector.h"
#include "daemon/internal/dnsmonitor/dnsmonitor.h"
#include "daemon/internal/policy/errors.h"
#include "daemon/internal/portcheck/portcheck.h"
#include "daemon/internal/runner/cancellation.h"
#include "daemon/internal/runner/runner.h"
#include "daemon/internal/urlreporter/urlreporter.h"
#include "internal/logging/stacktrace.h"
#include "internal/scanner/scanner.h"
#include "internal/vantry/manager.h"
#include "internal/xdg/xdg.h"
#include "ipctransport/taskgroup.h"

namespace corvane::daemon::runner {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kTeardownBudget = 5s;
constexpr base::Duration kScannerDefaultInterval = 10s;
constexpr base::Duration kManagerRefresh = 900s;

// The gateway's platform information as the local proxy reads it.
class ProxyHosts final : public connector::PlatformInfoSource {
 public:
  explicit ProxyHosts(std::shared_ptr<vantry::Manager> m) : m_(std::move(m)) {}
  vantry::Info Info() override {
    auto info = m_->Info();
    return info ? *info : vantry::Info{};
  }
  std::shared_ptr<base::Signal> Subscribe() override { return m_->Subscribe(); }

 private:
  std::shared_ptr<vantry::Manager> m_;
};

// The same for the extension's redirector.
class RedirectorHosts final : public policy::HostSource {
 public:
  explicit RedirectorHosts(std::shared_ptr<vantry::Manager> m) : m_(std::move(m)) {}
  std::optional<vantry::Info> Info() const override {
    auto info = m_->Info();
    if (!info) return std::nullopt;
    return *info;
  }
  std::shared_ptr<base::Signal> Subscribe() override { return m_->Subscribe(); }

 private:
  std::shared_ptr<vantry::Manager> m_;
};

bool IsDriverError(const base::Error& err) {
  return base::Is(err, policy::ErrDriverNotInstalled()) || base::Is(err, policy::ErrDriverWaitingForApproval()) ||
         base::Is(err, policy::ErrDriverDisabled()) ||
         err.Message().find("unable to load driver dll") != std::string::npos;
}

}  // namespace

struct Runner::SessionParts {
  std::shared_ptr<policy::Engine> engine;
  // The temporary proxy of a forced authentication, and its own pause switch.
  std::shared_ptr<modes::Pauser> temp_pauser;
  std::unique_ptr<connector::Connector> temp_proxy;
  base::CancelFunc temp_cancel;
  ipctransport::TaskGroup temp_tasks;
  std::mutex temp_mu;
  std::optional<base::Error> temp_error;
  bool temp_running = false;

  std::shared_ptr<urlreporter::URLReporter> reporter;
  std::unique_ptr<dnsmonitor::Monitor> dns;
  std::shared_ptr<vantry::Manager> manager;
  std::shared_ptr<modes::Pauser> pauser;
  std::shared_ptr<connector::Connector> proxy;
  std::shared_ptr<vantry::Pinger> pinger;
  std::unique_ptr<scanner::Scanner> scanner;
  base::CancelFunc enforcement_cancel;
  policy::EnforcementDone enforcement_done;
  // The handles others use while the session is published.
  std::shared_ptr<LiveSession> live;
  // Tasks that end with the session and are joined by its teardown: the configuration
  // refresh, the heartbeat, the ping watcher, the environment update after the signing-CA
  // check, and the PAC watch with the PAC's removal.
  ipctransport::TaskGroup tasks;
};

base::Error Runner::Failed(const base::Context& ctx, base::Error err, ipc::Component component) {
  // A session cancelled while a step waited is no failure: the daemon must not go down because
  // a reload or a login came while the network was away.
  if (ctx.Done()) return *ctx.Err();
  SetStatus(ctx, ipc::StatusError, err.Message(), component);
  return err;
}

void Runner::UpdateIPCConfig(const std::function<void(ipc::Configuration&)>& change) {
  std::unique_lock lock(config_mu_);
  if (!ipc_config_) ipc_config_ = std::make_shared<ipc::Configuration>();
  change(*ipc_config_);
}

base::Status Runner::RunSession(const base::Context& parent, const OverrideFunc& override_cb) {
  // Everything the session starts ends with this context, which ends with the session on
  // every way out.
  auto [ctx, cancel] = base::WithCancel(parent);
  SessionParts parts;
  base::Status result = base::Ok();
  try {
    result = Session(ctx, override_cb, parts);
  } catch (const std::exception& e) {
    logging::Error("Run panic", {{"error", e.what()}, {"stacktrace", logging::StackTrace()}});
    result = base::Fail(e.what());
  } catch (...) {
    logging::Error("Run panic", {{"error", "unknown exception"}, {"stacktrace", logging::StackTrace()}});
    result = base::Fail("unknown exception");
  }
  // Nobody outside reaches the session's handles from here on.
  if (parts.live) Withdraw(parts.live);
  if (parts.enforcement_cancel) parts.enforcement_cancel();
  if (parts.proxy) parts.proxy->Close();
  if (parts.temp_cancel) parts.temp_cancel();
  if (parts.temp_proxy) parts.temp_proxy->Close();
  parts.temp_tasks.Wait();
  cancel();
  parts.tasks.Wait();
  if (parts.scanner) parts.scanner->Stop();
  parts.dns.reset();
  logging::Info("Runner routines stopped");
  return result;
}

base::Status Runner::Session(const base::Context& ctx, const OverrideFunc& override_cb, SessionParts& parts) {
  logging::Info("Run settings", {{"dev-mode", settings_.dev_mode},
                                 {"force-auth", settings_.force_auth},
                                 {"retry-auth", settings_.retry_auth},
                                 {"service-mode", settings_.service_mode},
                                 {"conn-tracking-disabled", settings_.conn_tracking_disabled},
                                 {"windows-redirect-records-disabled", settings_.windows_redirect_records_disabled},
                                 {"windows-wsl-proxy-disabled", settings_.driver_vm_proxy_disabled.wsl},
                                 {"windows-hyperv-nat-proxy-disabled", settings_.driver_vm_proxy_disabled.hyperv_nat},
                                 {"windows-bridged-proxy-disabled", settings_.driver_vm_proxy_disabled.bridged}});
  SetStatus(ctx, ipc::StatusEstablishingConnection, "", ipc::ComponentAPI);

  auto allow = config::GetDefaultAllowHosts(ctx, tls_.HttpOptions(), IPCConfig().api, opts_.config);
  if (!allow.errors.empty()) {
    return base::Fail(
        Failed(ctx, base::Errorf("unable to get default allow hosts: {}", allow.errors.front()), ipc::ComponentAPI));
  }

  SetStatus(ctx, ipc::StatusAuthenticating, "", ipc::ComponentAPI);
  SetRunnerConfig(std::make_shared<config::Configuration>());
  parts.engine = std::make_shared<policy::Engine>();

  if (settings_.force_auth) {
    if (auto st = SetupTempProxy(ctx, override_cb, allow.hosts, parts); !st) return st;
  }

  if (!GetActiveAuth().token) {
    auto got = WaitUntilAuthenticated(ctx);
    if (!got) {
      base::Error err = Failed(ctx, base::Errorf("unable to authenticate: {}", got.error()), ipc::ComponentAPI);
      if (auto st = TeardownTempProxy(parts); !st) logging::Error("Unable to teardown cleanly", {st.error()});
      return base::Fail(err);
    }
    SetActiveAuth(std::make_shared<const token::IdentityToken>(std::move(got->first)), std::move(got->second));
  }
  if (auto st = TeardownTempProxy(parts); !st) {
    return base::Fail(base::Errorf("unable to teardown cleanly: {}", st.error()));
  }

  SetStatus(ctx, ipc::StatusAuthenticated, "", ipc::ComponentAPI);
  const auto token_func = TokenFunc();
  SetStatus(ctx, ipc::StatusRetrievingConfiguration, "", ipc::ComponentGateway);

  const bool qvt_authed = GetActiveAuth().qvt_authed;
  if (qvt_authed) {
    auto cfg = RunQvtAuthentication(ctx);
    if (!cfg) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return base::Fail(base::Errorf("unable to authenticate with QVT: {}", cfg.error()));
    }
    if (auto st = ApplyConfig(ctx, *cfg, override_cb); !st) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return st;
    }
  } else if (auto st = PullConfig(ctx, override_cb); !st) {
    if (ctx.Done()) return base::Fail(*ctx.Err());
    return st;
  }

  auto running = RunnerConfig();
  // Rejected credentials: the status asks the client for a new token; nothing more to do.
  if (!running || running->proxy_url.empty() || !running->agent) return base::Ok();
  const backend::AgentConfig agent = *running->agent;
  const std::string gateway_url = running->proxy_url;

  xdg::SetAPISuffix(IPCConfig().api);
  SetStatus(ctx, ipc::StatusConfiguring, "", ipc::ComponentGateway);
  if (!qvt_authed) {
    parts.tasks.Go([this, ctx, override_cb] { RunConfigRefresh(ctx, override_cb); }, "config-refresh", 0);
  }

  const UserInfo user = ActiveUser();
  const bool proxy_mode = user.mode == modes::RunningModeProxy;
  if (proxy_mode && !agent.UseDynamicPort) {
    const std::string addr = "127.0.0.1:" + agent.ListeningPort;
    if (!portcheck::IsHostPortFree(addr)) {
      return base::Fail(Failed(ctx, base::Errorf("unable to register using port {}", addr), ipc::ComponentProxy));
    }
  }

  const base::HttpClient client(tls_.HttpOptions());
  const auto cfg_func = CfgFunc();
  const auto check_auth = CheckAuthFunc(ctx);
  const auto health_check = HealthCheckFunc();
  const auto user_cfg = UserCfgFunc();

  if (!agent.DomainDiscoveryDisabled) {
    urlreporter::Options ro;
    ro.clock = opts_.clock;
    parts.reporter = urlreporter::URLReporter::New(gateway_url, settings_.hostname, settings_.machine_id, user.username,
                                                   token_func, client, cfg_func, check_auth, ro);
    if (auto st = parts.reporter->Start(ctx, false); !st) {
      return base::Fail(Failed(ctx, base::Errorf("unable to start URL reporter: {}", st.error()), ipc::ComponentGateway));
    }
    logging::Info("Domain reporter ready", {{"report-interval", agent.DomainReportInterval}});
    if (!agent.DNSMonitorDisabled) {
      parts.dns = dnsmonitor::Monitor::New(dnsmonitor::Config{}, dnsmonitor::FromURLReporter(parts.reporter));
      if (auto st = parts.dns->Start(ctx); !st) {
        parts.dns.reset();
        if (agent.DNSMonitorPolicy != "Warn") {
          return base::Fail(
              Failed(ctx, base::Errorf("unable to start DNS monitor: {}", st.error()), ipc::ComponentGateway));
        }
        logging::Warn("DNS monitoring could not be started", {st.error()});
      } else {
        UpdateIPCConfig([](ipc::Configuration& c) { c.dns_monitor_started = true; });
        logging::Info("DNS monitor ready", {{"report-interval", agent.DomainReportInterval}});
      }
    }
    SetStatus(ctx, ipc::StatusReporterReady, "", ipc::ComponentGateway);
  }

  if (proxy_mode) {
    vantry::ManagerOptions mo;
    mo.clock = opts_.clock;
    mo.refresh_period = kManagerRefresh;
    mo.retry = opts_.config.retry;
    parts.manager = vantry::NewInfoManager(gateway_url, client, agent.Namespace, agent.PacName, mo);
    if (auto st = parts.manager->Start(ctx); !st) {
      return base::Fail(
          Failed(ctx, base::Errorf("unable to retrieve platform info: {}", st.error()), ipc::ComponentGateway));
    }
    auto info = vantry::GetInfo(ctx, gateway_url, agent.Namespace, agent.PacName, client, opts_.config.retry);
    if (!info.ok()) {
      return base::Fail(Failed(ctx, base::Errorf("unable to retrieve vantry platform info: {}", info.errors.front()),
                               ipc::ComponentGateway));
    }
    SetStatus(ctx, ipc::StatusGatewayReady, "", ipc::ComponentGateway);
    const auto auth = GetActiveAuth();
    const std::string issuer = auth.token ? auth.token->iss : "";
    if (issuer != info.value->api) {
      return base::Fail(Failed(
          ctx, base::MakeError(fmt::format("token issuer '{}' does not match configured API '{}'", issuer, info.value->api)),
          ipc::ComponentAPI));
    }

    parts.pauser = std::make_shared<modes::Pauser>();
    auto hosts = std::make_shared<ProxyHosts>(parts.manager);
    connector::Options co;
    co.listen_addr = agent.UseDynamicPort ? "127.0.0.1:0" : "127.0.0.1:" + agent.ListeningPort;
    co.gateway_url = gateway_url;
    co.token_func = token_func;
    co.manager = hosts.get();
    co.pauser = parts.pauser.get();
    if (parts.reporter) co.report_host = [r = parts.reporter](std::string_view host) { r->ReportHost(host); };
    co.tunnel_enabled = running->tunnel_enabled;
    co.tunnel_proxy = running->tunnel_proxy;
    co.check_auth_func = check_auth;
    co.health_check_func = health_check;
    co.engine = parts.engine.get();
    co.block_traffic_func = BlockTrafficFunc();
    co.computed_policy = ComputedPolicyFunc();
    auto made = connector::Connector::New(std::move(co));
    if (!made) {
      return base::Fail(Failed(ctx, base::Errorf("unable to create local connector: {}", made.error()), ipc::ComponentProxy));
    }
    // The proxy reads the host lists through `hosts` for as long as it lives.
    std::shared_ptr<connector::Connector> proxy(made->release(), [hosts](connector::Connector* c) { delete c; });
    parts.proxy = proxy;
    if (agent.UseDynamicPort) {
      const std::string listen = proxy->ListenAddr();
      std::string pac;
      UpdateRunnerConfig([&](config::Configuration& c) {
        c.SetListeningHostPort(listen);
        pac = c.pac;
      });
      UpdateIPCConfig([&](ipc::Configuration& c) { c.listen = listen; });
      logging::Info("Local proxy listen endpoint set", {{"listen", listen}, {"pac", pac}});
    }
    logging::Info("Connector ready");
    SetStatus(ctx, ipc::StatusConnectorReady, "", ipc::ComponentProxy);
  }

  // The pinger keeps the pause switch it reads alive: the Runner hands the pinger out after
  // the session, when a later session may have replaced the switch.
  vantry::PingerOptions po;
  po.clock = opts_.clock;
  auto holder = std::make_shared<std::pair<std::shared_ptr<modes::Pauser>, std::unique_ptr<vantry::Pinger>>>();
  holder->first = proxy_mode ? parts.pauser : nullptr;
  holder->second = std::make_unique<vantry::Pinger>(gateway_url, user.username, settings_.hostname, token_func, client,
                                                    cfg_func, holder->first.get(), po);
  parts.pinger = std::shared_ptr<vantry::Pinger>(holder, holder->second.get());
  // From here on the health check, its probe and the menu-bar messages reach this session.
  parts.live = std::make_shared<LiveSession>(ctx, LiveSession::Handles{parts.pauser, parts.proxy, parts.pinger});
  Publish(parts.live);
  parts.pinger->Start(ctx);
  if (qvt_authed) {
    parts.tasks.Go([this, ctx, override_cb] { RunQvtHeartbeat(ctx, override_cb); }, "qvt-heartbeat", 0);
  }
  parts.tasks.Go([this, pinger = parts.pinger, ctx] { WatchPings(pinger, ctx); }, "ping-watch", 0);
  logging::Info("Pinger ready", {{"interval", agent.PingInterval}});
  SetStatus(ctx, ipc::StatusPingerReady, "", ipc::ComponentGateway);

  if (proxy_mode) {
    if (auto st = ManageCerts(ctx, parts.tasks); !st) {
      if (IsCancellation(ctx)) return base::Fail(*ctx.Err());
      return base::Fail(
          Failed(ctx, base::Errorf("unable to validate signing cert: {}", st.error()), ipc::ComponentProxy));
    }
    SetStatus(ctx, ipc::StatusConfigured, "", ipc::ComponentProxy);
    if (auto st = StartSteering(ctx, parts); !st) return st;
  }

  if (agent.SystemProxyManagementDisabled || !proxy_mode || parts.live->Mode() != ProxyModePAC) {
    const auto now = RunnerConfig();
    const std::string pac = now ? now->pac : "";
    logging::Debug("Checking for matching proxy PACs to reset", {{"pac", pac}});
    // Without desktop proxy settings there is no PAC of ours to find.
    if (!platformpac::CurrentBackend()) {
      logging::Debug("No system proxy settings to reset");
    } else if (auto st = platformpac::RemovePAC(ctx, false, pac); !st) {
      logging::Warn("Unable to remove matching proxy PAC when in unmanaged mode", {st.error()});
    }
  }

  if (!agent.ScanDisabled) {
    scanner::Params sp;
    sp.base_url = gateway_url;
    sp.username = user.username;
    sp.token = token_func;
    sp.client = client;
    sp.default_interval = kScannerDefaultInterval;
    sp.hostname = settings_.hostname;
    sp.machine_id = settings_.machine_id;
    sp.throttle = agent.ScanThrottle;
    scanner::Options so;
    so.clock = opts_.clock;
    parts.scanner = scanner::Scanner::New(std::move(sp), so);
    scanner::UserConfigFunc scan_cfg = [user_cfg] {
      auto [name, cfg] = user_cfg();
      scanner::Config sc;
      sc.agent = cfg.agent;
      for (const auto& probe : cfg.os_probes.Items()) {
        if (probe) sc.probes.push_back(*probe);
      }
      return std::make_pair(std::move(name), std::move(sc));
    };
    auto scan_auth = [check_auth](const base::Error& err) { (void)check_auth(err); };
    if (auto st = parts.scanner->Start(ctx, scan_cfg, scan_auth, false); !st) {
      return base::Fail(Failed(ctx, base::Errorf("unable to start scanner: {}", st.error()), ipc::ComponentGateway));
    }
    logging::Info("Scanner ready");
  }

  if (auto helper = helper_server_; helper && helper->Connected()) {
    // The helper may go between the check and the send: it is asked again when it comes back.
    if (auto st = helper->WriteWithCtx(ctx, ipc::MsgHelperConfiguration, ""); !st) {
      logging::Warn("Unable to send config fetch request to the helper", {st.error()});
    }
  }

  SetConfigStatus(IPCConfig());
  RunHealthCheck(ctx);

  if (proxy_mode) {
    if (auto st = parts.proxy->Start(ctx); !st && !IsCancellation(ctx)) {
      return base::Fail(
          Failed(ctx, base::Errorf("unable to start local connector: {}", st.error()), ipc::ComponentProxy));
    }
    logging::Info("Stopped local proxy");
  }

  parts.pinger->StopCtx().Wait();
  if (parts.enforcement_done) (void)parts.enforcement_done->Recv(base::Context::Background());
  return base::Ok();
}

base::Status Runner::StartSteering(const base::Context& ctx, SessionParts& parts) {
  auto running = RunnerConfig();
  if (!running || !running->agent) return base::Fail("unable to steer: no running config set");
  const backend::AgentConfig& agent = *running->agent;
  if (agent.SystemProxyManagementDisabled) return base::Ok();

  if (agent.DriverEnabled) {
    if (agent.UseDynamicPort) {
      UpdateRunnerConfig([](config::Configuration& c) {
        const std::string& shim = c.listening_host_port_shim;
        c.listening_host_port_shim = shim.substr(0, shim.find(':')) + ":0";
      });
      running = RunnerConfig();
    }
    auto timeout = base::ParseDuration(agent.DriverExcludeAddressTimeout);
    if (!timeout) {
      return base::Fail(
          Failed(ctx, base::Errorf("unable to parse exclude address timeout: {}", timeout.error()), ipc::ComponentProxy));
    }
    // Enforcement outlives the session's context until the pinger has sent its final ping, so
    // the gateway hears "Stopped" while traffic is still steered.
    auto [ectx, ecancel] = base::WithCancel(parts.pinger->StopCtx());
    parts.enforcement_cancel = ecancel;
    base::Result<policy::EnforcementDone> started = base::Fail("unreachable");
    if (DriverFailures().HeldBack()) {
      started = base::Fail(base::Errorf("{}: the network extension failed repeatedly", policy::ErrDriverDisabled()));
    } else {
      policy::EnforcementConfig ec;
      ec.BlockQUIC = !agent.DriverQUICBlockDisabled;
      ec.DialUpstream = [proxy = parts.proxy](const base::Context& c, std::string_view addr) {
        return proxy->DialUpstream(c, addr);
      };
      ec.ExcludeAddressTimeout = std::chrono::duration_cast<std::chrono::seconds>(*timeout).count();
      ec.ExcludedAddresses = agent.DriverExcludedAddresses.value_or(std::vector<std::string>{});
      ec.ExcludedProcesses = agent.DriverExcludedProcesses.value_or(std::vector<std::string>{});
      ec.ListeningHostPortShim = running->listening_host_port_shim;
      ec.PortRanges = agent.DriverPortRanges.value_or(std::vector<backend::DriverPortRange>{});
      if (parts.reporter) {
        ec.ReportHost = [r = parts.reporter](std::string_view host) { r->ReportHost(host); };
      }
      ec.Systray = systray_server_;
      ec.WaitForEnforcementMessage = wait_for_enforcement_message_;
      ec.ExtensionPath = opts_.extension_path;
      ec.SigningTestHost = opts_.certcheck.signing_check_host;
      if (opts_.adjust_enforcement) opts_.adjust_enforcement(ec);
      started = policy::StartEnforcement(ectx, parts.engine, std::make_shared<RedirectorHosts>(parts.manager),
                                         parts.pauser, std::move(ec));
    }
    if (!started) {
      ecancel();
      if (!IsDriverError(started.error())) {
        return base::Fail(
            Failed(ctx, base::Errorf("unable to start enforcement: {}", started.error()), ipc::ComponentProxy));
      }
      logging::Warn("Policy enforcement could not be started. Falling back to PAC advisory", {started.error()});
    } else {
      parts.enforcement_done = *started;
      UpdateIPCConfig([&agent](ipc::Configuration& c) {
        c.dns_monitor_started = !agent.DNSMonitorDisabled;
        c.driver_started = true;
      });
      parts.live->SetProxyMode(ProxyModeDriver);
    }
  }

  if (parts.live->Mode() == ProxyModeNone) {
    if (auto st = ManageProxyPAC(ctx, parts.live, parts.tasks); !st) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      SetStatus(ctx, ipc::StatusError, st.error().Message(), ipc::ComponentPAC);
      return st;
    }
    parts.live->SetProxyMode(ProxyModePAC);
  }
  return base::Ok();
}

void Runner::WatchPings(std::shared_ptr<vantry::Pinger> pinger, base::Context session) {
  const base::Context stop = pinger->StopCtx();
  for (;;) {
    if (base::Select(base::RecvCase(pinger->Notif.Notify()), base::DoneCase(stop)) == 1) return;
    auto [info, ok] = pinger->Notif.Get();
    if (!ok) {
      logging::Error("Received ping info notification with no value");
      continue;
    }
    logging::Debug("Received ping", {{"status", info.status},
                                     {"msg", info.msg},
                                     {"err", info.err ? info.err->Message() : std::string()}});
    if (info.err) (void)NeedsReauth(session, &*info.err);
  }
}

base::Status Runner::SetupTempProxy(const base::Context& ctx, const OverrideFunc& override_cb,
                                    const std::vector<std::string>& allow_hosts, SessionParts& parts) {
  backend::AgentConfig empty{};
  empty.UseDynamicPort = true;
  std::string listen;
  UpdateRunnerConfig([&](config::Configuration& c) {
    c.agent = empty;
    if (override_cb) override_cb(c);
    listen = c.agent->UseDynamicPort ? "127.0.0.1:0" : "127.0.0.1:" + c.agent->ListeningPort;
  });
  parts.temp_pauser = std::make_shared<modes::Pauser>();
  connector::Options co;
  co.listen_addr = listen;
  co.token_func = [] { return std::string(); };
  co.pauser = parts.temp_pauser.get();
  co.default_allow_hosts = allow_hosts;
  co.check_auth_func = [](const base::Error&) { return false; };
  co.health_check_func = [](const base::Context&) {};
  co.engine = parts.engine.get();
  co.block_traffic_func = [] { return true; };
  co.computed_policy = ComputedPolicyFunc();
  auto made = connector::Connector::New(std::move(co));
  if (!made) {
    return base::Fail(Failed(ctx, base::Errorf("unable to create temp connector: {}", made.error()), ipc::ComponentProxy));
  }
  parts.temp_proxy = std::move(*made);
  const std::string addr = parts.temp_proxy->ListenAddr();
  std::string pac_url;
  bool management_disabled = false;
  UpdateRunnerConfig([&](config::Configuration& c) {
    c.SetListeningHostPort(addr);
    pac_url = c.pac;
    management_disabled = c.agent && c.agent->SystemProxyManagementDisabled;
  });

  auto [tctx, tcancel] = base::WithCancel(ctx);
  parts.temp_cancel = tcancel;
  parts.temp_running = true;
  auto fail = [&parts](base::Error err) {
    std::lock_guard lock(parts.temp_mu);
    if (!parts.temp_error) parts.temp_error = std::move(err);
  };
  parts.temp_tasks.Go(
      [this, tctx, pac_url, management_disabled, fail] {
        auto run_monitor = opts_.run_pac_monitor;
        if (!run_monitor) run_monitor = [this](const base::Context& c) { return platformpac::RunMonitor(c, &clock_); };
        auto group = ManagePAC(tctx, management_disabled, pac_url, run_monitor);
        if (!group) {
          const base::Error& err = group.error();
          if (tctx.Done() || base::Is(err, base::ErrCanceled()) || err.Message().find("signal:") != std::string::npos) {
            return;
          }
          fail(err);
          return;
        }
        if (!*group) return;
        auto done = platformpac::WaitForGroup(*group);
        std::optional<std::optional<base::Error>> result;
        if (base::Select(base::DoneCase(tctx), base::RecvCase(*done, result)) == 1 && result && *result) {
          fail(base::Errorf("unable to manage default allow host proxy config: {}", **result));
        }
        // The watch ends with the context; it must be over before the setting is taken away.
        while (done->Recv(base::Context::Background())) {
        }
      },
      "temp-pac", 0);
  parts.temp_tasks.Go(
      [tctx, proxy = parts.temp_proxy.get(), fail] {
        if (auto st = proxy->Start(tctx); !st && !tctx.Done()) fail(st.error());
      },
      "temp-proxy", 0);
  return base::Ok();
}

base::Status Runner::TeardownTempProxy(SessionParts& parts) {
  if (!parts.temp_running) return base::Ok();
  parts.temp_running = false;
  parts.temp_cancel();
  parts.temp_tasks.Wait();
  std::optional<base::Error> kept;
  {
    std::lock_guard lock(parts.temp_mu);
    kept = parts.temp_error;
  }
  base::Status result = base::Ok();
  if (kept) {
    base::Error err = base::Errorf("unable to teardown unauthenticated environment: {}", *kept);
    SetStatus(base::Context::Background(), ipc::StatusError, err.Message(), ipc::ComponentProxy);
    result = base::Fail(err);
  }
  if (auto cfg = RunnerConfig()) {
    auto [budget, cancel] = base::WithTimeout(base::Context::Background(), kTeardownBudget);
    base::CancelOnExit release(cancel);
    if (auto st = DisableCorvane(budget, *cfg); !st) logging::Error("unable to disable temp proxy to corvane", {st.error()});
  }
  UpdateRunnerConfig([](config::Configuration& c) { c.SetListeningHostPort(""); });
  parts.temp_proxy->Close();
  return result;
}

}  // namespace corvane::daemon::runner
