/*
 * Parses the daemon's command line and dispatches to the agent or the hidden ipc subcommand.
 * Execute picks the subcommand, parses flags into the shared settings binder read through S(), and
 * handles help and stray arguments before calling Agent or IPC. Agent first takes the
 * single-instance lock, then turns settings into runner::Settings and runner::Options and runs the
 * runner until it stops. IPC connects to the agent's channel, writes one message for a verb, waits
 * briefly and closes.
 */
#include "daemon/internal/subcmd/subcmd.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "base/duration.h"
#include "base/net.h"
#include "base/syserror.h"
#include "daemon/internal/runner/cancellation.h"
#include "daemon/internal/runner/runner.h"
#include "internal/initializer/initializer.h"
#include "internal/ipc/ipc.h"
#include "internal/logging/configure.h"
#include "internal/logging/log.h"
#include "internal/pellogin/pellogin.h"
#include "internal/platform/pac/pac.h"
#include "internal/xdg/xdg.h"
#include "ipctransport/message.h"
#include "pkgs/version/version.h"
#include "platform/machineinfo/machineinfo.h"
#include "platform/proxysettings/proxysettings.h"
#include "platform/steering/steering.h"

namespace corvane::daemon::subcmd {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAgentSuffix = ".agent";
constexpr const char* kIPCSuffix = ".ipc";
// The maker's endpoints: settings whose defaults the deployment may change.
constexpr const char* kDefaultAPI = "https://api.pellory.com";
constexpr const char* kDefaultProxyURL = "https://vantry.pellory.com";
// Pause after an ipc write before the client is closed.
constexpr auto kDeliveryPause = 300ms;

// Every setting below is read through this binder, which Initialize fills from the parsed flags.
initializer::Binder& S() { return initializer::Settings(); }

// An error whose text reads "exit status N" and that carries the code N as an ExitStatus payload.
base::Error Exit(int code) { return base::Error::WithPayload(fmt::format("exit status {}", code), ExitStatus{code}); }

// The text with its first "console" turned into "api".
std::string ConsoleToAPI(std::string url) {
  // Seven is the length of "console"; for example "a.console.b" becomes "a.api.b", and text
  // without "console" comes back unchanged.
  if (auto at = url.find("console"); at != std::string::npos) url.replace(at, 7, "api");
  return url;
}

// An empty or unparsable setting yields the fallback instead of an error.
base::Duration DurationSetting(std::string_view key, base::Duration fallback) {
  auto d = base::ParseDuration(S().GetString(key));
  return d ? *d : fallback;
}

// Where the system PAC goes, from the proxy-settings setting.
void SetUpProxySettings() {
  const std::string choice = S().GetString(kProxySettingsSetting);
  // "none" leaves both the PAC backend and the PAC source untouched.
  if (choice == "none") return;
  if (choice.starts_with("file:")) {
    // The path is everything after the five characters of "file:", so "file:proxy.pac" gives
    // "proxy.pac".
    platformpac::SetBackend(proxysettings::NewFileBackend(choice.substr(5)));
    return;
  }
  // Looked up again for every change: the settings follow the user at the console.
  platformpac::SetSource(proxysettings::NewConsoleSource());
}

uint32_t SocketMark() {
  // An unset setting falls back to the agent's mark written as decimal text, which then parses the
  // same way as a user-supplied value.
  const std::string text = S().Lookup(kSocketMarkSetting).value_or(std::to_string(steering::kAgentMark));
  std::string_view t = text;
  int base = 10;
  // A 0x or 0X prefix switches to base 16, so "0x10" gives 16 and "10" gives 10.
  if (t.starts_with("0x") || t.starts_with("0X")) {
    t.remove_prefix(2);
    base = 16;
  }
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  // Rejects an empty number (for instance "0x" alone), values that overflow 32 bits, and trailing
  // text such as "12abc", where parsing stops before the end.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    logging::Warn("Unable to read the socket mark setting; using the agent's", {{"value", text}});
    return steering::kAgentMark;
  }
  return v;
}

class Program {
 public:
  Program();
  base::Status Execute(const base::Context& ctx, const std::vector<std::string>& args,
                       std::unique_ptr<initializer::LockFile>& lock);

 private:
  base::Status Agent(const base::Context& ctx, std::unique_ptr<initializer::LockFile>& lock);
  base::Status IPC(const base::Context& ctx, const std::vector<std::string>& rest);

  CLI::App app_{"CorvaneD", "corvaned"};
  CLI::App* agent_ = nullptr;
  CLI::App* ipc_ = nullptr;
};

Program::Program() {
  app_.set_help_flag("-h,--help", "help for corvaned");
  // Unknown tokens are kept as leftovers instead of failing the parse; Execute then checks them
  // itself.
  app_.allow_extras();
  app_.add_option("--log-level")->description("The log level");
  app_.add_flag("--no-log-file")->description("If true, skip logging to file");
  app_.add_flag("--version")->description("Show version");
  app_.add_option("--config")->description("The path to the config file");
  app_.add_option("--config-name")->description("The config name (default: default)");

  CLI::App* a = app_.add_subcommand(kAgent, "Run the agent");
  a->set_help_flag("-h,--help", "help for agent");
  // fallthrough lets options of the top-level app appear after the subcommand name.
  a->fallthrough();
  a->allow_extras();
  // text adds an option that takes a value, flag one that takes none; each records a default
  // string.
  auto text = [a](const char* names, const char* help, std::string def = "") {
    a->add_option(names)->description(help)->default_str(std::move(def));
  };
  auto flag = [a](const char* names, const char* help, bool def = false) {
    a->add_flag(names)->description(help)->default_str(def ? "true" : "false");
  };
  text("-a,--api", "The URL of the console to login", kDefaultAPI);
  text("-S,--saas-url", "DEPRECATED: use --api to set the API URL");
  text("-o,--organization", "The organization to log into");
  text("--region", "The region to log into. Takes precedence over the one in the agent config");
  text("-C,--ca", "If set, trust this CA to talk to vantry");
  text("--jwt-file", "If set, use this JWT file for auth");
  text("-t,--token-file", "If set, use this token file instead of keyring");
  text("--mtls-source-name", "The source name to use for MTLS authentication");
  text("--mtls-source-namespace", "The source namespace to use for MTLS authentication");
  text("--client-cert-auth-key-id", "Optional: Authority key identifier of the auto-login cert");
  text("--client-cert-common-name", "Optional: Issuer common name of the auto-login cert");
  text("--client-cert-subject-common-name", "Optional: Subject common name of the auto-login cert");
  text("--client-cert-template-id", "Optional: Template ID of the auto-login cert");
  text("--token-validity", "How long a token will stay valid (default: 48h)", "48h0m0s");
  text("--qvt-validity", "The duration of the validity for QVT issued tokens", "8640h0m0s");
  text("--token-ttl-fetch-interval", "The interval in which the token TTL will be checked (default: 4h)", "4h0m0s");
  flag("--retry-auth", "If true, keep retrying auth until authenticated", true);
  flag("--force-auth", "If true, only allow a subset of web access until authenticated");
  flag("--service-mode", "If true, daemon will run as a service");
  flag("--start-watchdog", "If true, watchdog for systray will start");
  flag("--dev-mode", "If true, daemon will run in dev mode");
  flag("--conn-tracking-disabled",
       "If true, connections are not tracked: no connection log, summary or live diagnostics");
  text("--listen-port", "The listen port to use", "8081");
  text("--listen-port-shim", "The listen port for the shim to use", runner::kDefaultShimPort);
  flag("--use-dynamic-port", "If true, use a dynamically allocated local listen port (overrides --listen-port)");
  text("--pac-name", "The name of pac file");
  text("--proxy-url", "The proxy URL to use", kDefaultProxyURL);
  text("--ping-interval", "The interval for sending pings", "10m");
  text("--scan-throttle", "The delay between scan actions (default: 50ms)", "50ms");
  flag("--block-traffic-on-failure", "If true, traffic will fail-close");
  flag("--disable-manage-ca", "If true, disable manage CA");
  flag("--disable-system-proxy-management", "If true, disable system proxy management");
  flag("--disable-url-discovery", "If true, disable url discovery");
  flag("--dns-monitor-disabled", "If true, disable DNS traffic monitoring");
  text("--driver-exclude-address-timeout",
       "The amount of time a direct connection is excluded before seeing it again", "1h");
  flag("--driver-dns-https-block-disabled",
       "If true, DNS HTTPS records (used for ECH) will not be blocked by the driver");
  flag("--driver-quic-block-disabled", "If true, QUIC traffic will not be blocked by the driver");
  // The delimiter splits one value into several entries, so "A,B" becomes two issuers.
  a->add_option("-i,--tunnel-allowed-issuers")
      ->description("The list of allowed issuers when tunneling is enabled")
      ->default_str("Sectigo,Let's Encrypt,Pelmux")
      ->delimiter(',');
  flag("--windows-bridged-proxy-disabled",
       "(Windows only) If true, the driver does not proxy connections from bridged VMs", true);
  flag("--windows-hyperv-nat-proxy-disabled",
       "(Windows only) If true, the driver does not proxy connections from VMs, Windows Sandbox and containers on "
       "a Hyper-V NAT network",
       true);
  flag("--windows-redirect-records-disabled",
       "(Windows only) If true, the shim does not copy WFP redirect records to its outbound connections");
  flag("--windows-wsl-proxy-disabled", "(Windows only) If true, the driver does not proxy connections from WSL 2");
  flag("--driver-enabled", "(Obsolete) Managed by agent config");
  agent_ = a;

  CLI::App* i = app_.add_subcommand(kIPC, "sends ipc messages");
  i->group("");  // hidden
  i->set_help_flag("-h,--help", "help for ipc");
  i->fallthrough();
  i->allow_extras();
  i->add_option("-t,--token")->description("The login token");
  i->add_option("-n,--ipc-name")->description("The name of the IPC channel")->default_str(ipc::kChannelCorvane);
  ipc_ = i;
}

base::Status Program::Execute(const base::Context& ctx, const std::vector<std::string>& args,
                              std::unique_ptr<initializer::LockFile>& lock) {
  const std::string name = CommandName(args);
  // The subcommand is found from the raw arguments before parsing, so only the chosen one's
  // options are parsed.
  CLI::App* chosen = name == kAgent ? agent_ : name == kIPC ? ipc_ : nullptr;
  auto parsed = initializer::ParseArgs(app_, chosen, args, std::cout);
  if (parsed.kind == initializer::ParsedArgs::Kind::kHelpShown) return base::Ok();
  if (parsed.kind == initializer::ParsedArgs::Kind::kError) return base::Fail(base::MakeError(parsed.error));
  const std::vector<std::string>& rest = parsed.rest;
  // Because extras are allowed, an unknown flag ends up among the leftovers and is rejected here.
  for (const auto& r : rest) {
    if (r.starts_with("-")) return base::Fail(fmt::format("unknown flag: {}", r));
  }
  // With no subcommand the only leftover accepted is "help", optionally followed by a subcommand
  // name whose help is printed instead of the top-level help.
  if (!chosen && !rest.empty()) {
    if (rest.front() != "help") return base::Fail(fmt::format("unknown command \"{}\" for \"corvaned\"", rest[0]));
    CLI::App* about = &app_;
    if (rest.size() > 1 && rest[1] == kAgent) about = agent_;
    if (rest.size() > 1 && rest[1] == kIPC) about = ipc_;
    std::cout << about->help();
    return base::Ok();
  }
  // The ipc subcommand is not checked here because its first leftover is its verb.
  if (chosen == agent_ && !rest.empty() && rest.front() == "help") {
    std::cout << agent_->help();
    return base::Ok();
  }

  initializer::Inputs in = initializer::InputsFromFlags(app_, chosen, kAgentSuffix);
  // A failed initialization ends with exit status 1.
  if (!initializer::Initialize(in)) return base::Fail(Exit(1));

  if (chosen == agent_) return Agent(ctx, lock);
  if (chosen == ipc_) return IPC(ctx, rest);
  // Without a subcommand nothing runs; only --version prints anything.
  if (S().GetBool("version")) std::cout << version::String("corvane") << "\n" << std::flush;
  return base::Ok();
}

base::Status Program::Agent(const base::Context& ctx, std::unique_ptr<initializer::LockFile>& lock) {
  // An agent started despite a "help" or "--version" among its arguments runs only under the
  // lock too.
  if (auto code = TakeLock(lock)) return base::Fail(Exit(*code));
  (void)logging::Configure(S().GetString("log-level"), S().GetBool("no-log-file"), kAgentSuffix);
  logging::SetDefault(logging::Default().With({{"cmd", kAgent}}));
  logging::Info("Running", {{"component", kAgent}});

  const std::vector<std::string> issuers = S().GetStringSlice("tunnel-allowed-issuers");
  std::string api = S().GetString("api");
  const std::string saas = S().GetString("saas-url");
  const std::string ca = S().GetString("ca");
  const std::string organization = S().GetString("organization");
  const std::string region = S().GetString("region");

  auto criteria = pellogin::GetClientCertsCriteria(S());
  if (!criteria) return base::Fail(base::Errorf("unable to retrieve client cert filter criteria: {}", criteria.error()));

  // The deprecated URL is used only when --api was not set explicitly, so an explicit --api always
  // wins.
  if (!saas.empty() && !S().IsSet("api")) {
    api = ConsoleToAPI(saas);
    logging::Warn("--saas-url is deprecated. Please use --api. We tried to convert the address", {{"api", api}});
  }
  xdg::SetAPISuffix(api);
  logging::Info("API configured",
                {{"api", api}, {"saas-url", saas}, {"organization", organization}, {"region", region}, {"ca", ca}});

  if (std::string path = S().GetString("token-file"); !path.empty()) {
    auto exists = xdg::Exists(path);
    // Only a file known to be missing stops the agent; if the existence check itself fails,
    // start-up continues with the path.
    if (exists && !*exists) {
      logging::Error("Token file does not exist", {{"path", path}});
      return base::Fail(Exit(1));
    }
    std::error_code ec;
    // A relative path is resolved against the current working directory before being stored as the
    // override.
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) {
      logging::Error("Unable to get absolute path for token file", {{"path", path}});
      return base::Fail(Exit(1));
    }
    xdg::OverrideTokenPath(abs.string());
    logging::Info("Token file overridden", {{"path", abs.string()}});
  }

  base::HttpClientOptions tls;
  tls.system_roots = true;
  // TLS 1.3 is the minimum for these requests.
  tls.min_tls_version = base::kTls13;
  if (!ca.empty()) {
    auto pem = runner::ReadCAFile(ca);
    if (!pem) return base::Fail(pem.error());
    // The daemon's own requests to the platform, the gateway and the registration service
    // trust this CA beside the system's roots.
    tls.ca_pem = *pem;
  }

  char host[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the name stays terminated
  // even if the host name is truncated.
  if (::gethostname(host, sizeof host - 1) != 0) {
    return base::Fail(base::Errorf("unable to get hostname: {}", base::SysError("gethostname", errno)));
  }
  auto machine = machineinfo::MachineID();
  if (!machine) return base::Fail(base::Errorf("unable to retrieve machine ID: {}", machine.error()));

  // The mark and proxy settings are applied before the runner is built and started.
  base::SetDialMark(SocketMark());
  SetUpProxySettings();

  runner::Settings s;
  s.organization = organization;
  s.region = region;
  s.mtls_source_name = S().GetString("mtls-source-name");
  s.mtls_source_namespace = S().GetString("mtls-source-namespace");
  s.hostname = host;
  s.machine_id = *machine;
  s.ipc_name = ipc::kChannelCorvane;
  s.tls = tls;
  s.tls_supported_version = base::kTls13;
  s.tunnel_allowed_issuers = issuers;
  s.service_mode = S().GetBool("service-mode");
  s.dev_mode = S().GetBool("dev-mode");
  s.force_auth = S().GetBool("force-auth");
  s.retry_auth = S().GetBool("retry-auth");
  s.start_watchdog = S().GetBool("start-watchdog");
  s.windows_redirect_records_disabled = S().GetBool("windows-redirect-records-disabled");
  s.driver_vm_proxy_disabled.wsl = S().GetBool("windows-wsl-proxy-disabled");
  s.driver_vm_proxy_disabled.hyperv_nat = S().GetBool("windows-hyperv-nat-proxy-disabled");
  s.driver_vm_proxy_disabled.bridged = S().GetBool("windows-bridged-proxy-disabled");
  s.conn_tracking_disabled = S().GetBool("conn-tracking-disabled");

  runner::Options o;
  // The diagnostics socket lives with the agent's other local channels and moves with them.
  if (const char* dir = std::getenv("CORVANE_SOCKET_DIR"); dir && dir[0] == '/') {
    o.connwatch.path = ipctransport::SocketDir() + "/diagnostics.sock";
  }
  // An empty setting keeps the option's default hub; the signing key is copied even when empty.
  if (std::string hub = S().GetString(kReleaseHubSetting); !hub.empty()) o.update.release_hub = hub;
  o.update.signing_key_pem = S().GetString(kSigningKeySetting);
  if (std::string ext = S().GetString(kExtensionPathSetting); !ext.empty()) o.extension_path = ext;

  // Unparsable validities fall back to 8640h (360 days) and 48h.
  auto r = runner::NewRunner(api, std::move(*criteria), DurationSetting("qvt-validity", 8640h),
                             DurationSetting("token-validity", 48h), S().GetString("jwt-file"), std::move(s),
                             std::move(o));
  // The runner is given a callback that copies the current settings into a configuration through
  // runner::UpdateConfigs.
  auto st = r->Run(ctx, [](config::Configuration& c) { runner::UpdateConfigs(S(), c); });
  // A session's failure or a channel that cannot start ends the process with status 1; the
  // daemon's own cancellation (a signal) is a clean stop.
  if (!st && !runner::IsCancellation(ctx)) {
    return base::Fail(base::Errorf("unable to start runner: {}", st.error()));
  }
  logging::Info("Daemon agent stopped");
  return base::Ok();
}

base::Status Program::IPC(const base::Context& ctx, const std::vector<std::string>& rest) {
  (void)logging::Configure(S().GetString("log-level"), S().GetBool("no-log-file"), kIPCSuffix);
  logging::SetDefault(logging::Default().With({{"cmd", kIPC}}));
  // Exactly one of the four verbs is required; any words after the verb are ignored.
  if (rest.empty()) return base::Fail("ipc needs a verb: pause, reinit, status or shutdown");
  const std::string& verb = rest.front();
  if (verb != "pause" && verb != "reinit" && verb != "status" && verb != "shutdown") {
    return base::Fail(fmt::format("unknown ipc verb \"{}\": pause, reinit, status or shutdown", verb));
  }
  const std::string token = S().GetString("token");

  ipc::Client client(S().GetString("ipc-name"));
  if (auto st = client.Start(ctx); !st) {
    // An error that already starts with this text is returned as is, so the prefix never appears
    // twice.
    if (st.error().Message().starts_with("unable to start ipc client")) return st;
    return base::Fail(base::Errorf("unable to start ipc client: {}", st.error()));
  }
  logging::Info("Connected to the ipc interface");

  base::Status sent = base::Ok();
  if (verb == "pause") {
    sent = client.WriteWithCtx(ctx, ipc::MsgTogglePause, "");
  } else if (verb == "reinit") {
    // Only reinit needs a token, and its text is the message payload.
    if (token.empty()) return base::Fail("reinitialization needs a token to match session");
    sent = client.WriteWithCtx(ctx, ipc::MsgReinit, token);
  } else if (verb == "status") {
    // The agent is asked for the same request text that makes StatusBoard::Prepare attach the
    // current configuration.
    sent = client.WriteWithCtx(ctx, ipc::MsgStatus, ipc::kProvideFullStatus);
  } else if (verb == "shutdown") {
    sent = client.WriteWithCtx(ctx, ipc::MsgShutdown, "");
  }
  // The transport delivers the message meanwhile.
  std::this_thread::sleep_for(kDeliveryPause);
  client.Close();
  // The result reflects only the write, not whether the agent received or acted on the message.
  return sent;
}

}  // namespace

// Gives the name of the first of "agent" or "ipc" that the arguments select.
std::string CommandName(const std::vector<std::string>& args) { return initializer::CommandName(args, {kAgent, kIPC}); }

std::optional<int> TakeLock(std::unique_ptr<initializer::LockFile>& lock) {
  // A lock the caller already holds is kept, and no second claim is made.
  if (lock) return std::nullopt;
  std::vector<std::string> folders;
  // A non-empty lock directory variable replaces both default folders.
  if (const char* dir = std::getenv(kLockDirEnv); dir != nullptr && dir[0] != '\0') {
    folders.emplace_back(dir);
  } else {
    // ConfigHomeDir makes the user configuration folder, so that it is there to fall back on.
    folders = {kRunDir, xdg::ConfigHomeDir()};
  }
  auto got = initializer::ClaimLock(folders, kLockName);
  if (!got) {
    logging::Error("Unable to retrieve lock", {got.error()});
    // A failure to claim the lock yields exit status 1.
    return 1;
  }
  // Another daemon runs.
  if (!*got) return 0;
  // The caller's pointer takes ownership, so the lock stays held for as long as the caller keeps
  // it; nullopt tells the caller to go on.
  lock = std::move(*got);
  return std::nullopt;
}

base::Status Execute(const base::Context& ctx, const std::vector<std::string>& args,
                     std::unique_ptr<initializer::LockFile>& lock) {
  // A fresh Program per call builds a new set of option definitions each time.
  Program program;
  return program.Execute(ctx, args, lock);
}

}  // namespace corvane::daemon::subcmd
