/*
 * Builds the network extension's configuration document and keeps it current. Helpers turn
 * excluded address texts into canonical prefixes and decide whether a newly built document differs
 * enough to be sent. They also map setup failures onto the daemon's enforcement errors. Run sends
 * the first document in the caller's thread, then starts a task that loops in ReconfigureOnUpdates
 * over the context, a retry timer, the pause signal and the host signal, sending each changed
 * document. When the context ends, the task stops the extension and closes the done channel.
 * Connection lookups read whatever the preamble listener recorded.
 */
#include "daemon/internal/policy/redirector.h"

#include <algorithm>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "base/select.h"
#include "base/task.h"
#include "daemon/internal/policy/errors.h"
#include "daemon/internal/policy/macosdriver/controller.h"
#include "internal/conntrack/conntrack.h"
#include "internal/logging/log.h"

namespace corvane::daemon::policy {

namespace {

// Delay before a failed update is sent again. Any other wakeup before it fires also tries again at
// once.
constexpr std::chrono::seconds kRetry{30};
// Upper bound on the teardown call, measured on the redirector's clock.
constexpr std::chrono::seconds kStopLimit{5};

// The ::ffff:a.b.c.d form: ten zero bytes, then 0xff in bytes 10 and 11.
bool IsV4Mapped(const base::IpAddr& ip) {
  if (ip.v4) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

// For log fields: {"a","b"} becomes "[a b]".
std::string Joined(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// An absent list and an empty one both print as "[]".
std::string Joined(const std::optional<std::vector<uint16_t>>& v) {
  std::vector<std::string> t;
  if (v) {
    for (auto p : *v) t.push_back(std::to_string(p));
  }
  return Joined(t);
}

}  // namespace

// Built once on first use; the entries are path globs or bare process names and identifiers.
const std::vector<std::string>& BuiltinExcludedProcessNames() {
  static const std::vector<std::string> names = {
      "/Applications/Netskope Client.app/*",
      "com.netskope.client.Netskope-Client.NetskopeClientMacAppProxy",
      "/Applications/Zscaler/*",
      "ZscalerTunnel",
  };
  return names;
}

// A CIDR text is tried first. A bare address becomes a host prefix of its full length: 32 bits for
// IPv4, 128 for IPv6.
base::Result<base::IpPrefix> ParseExcludedAddress(std::string_view text) {
  base::IpPrefix p;
  if (auto cidr = base::ParseCidr(text)) {
    p = *cidr;
  } else {
    auto ip = base::ParseIp(text);
    if (!ip) return base::Fail(fmt::format("'{}' is not an IP address or CIDR range", text));
    p.addr = *ip;
    p.bits = ip->BitLength();
  }
  if (IsV4Mapped(p.addr) && p.bits >= 96) {
    base::IpAddr v4;
    v4.v4 = true;
    for (int i = 0; i < 4; ++i) v4.bytes[i] = p.addr.bytes[12 + i];
    p.addr = v4;
    p.bits -= 96;
  }
  if (p.bits == 0) return base::Fail(fmt::format("'{}' would exclude all addresses", text));
  p.addr = p.First();
  return p;
}

std::vector<std::string> ExcludedCIDRs(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string_view t = entry;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    auto p = ParseExcludedAddress(t);
    if (!p) {
      // Logs the entry as given, before trimming.
      logging::Error("Unable to parse excluded address", {{"address", entry}, p.error()});
      continue;
    }
    out.push_back(p->addr.String() + "/" + std::to_string(p->bits));
  }
  return out;
}

// Checks run in a fixed order and only the first difference is logged. BlockQUIC, excluded CIDRs,
// the shim port and process names are not compared, so a change limited to those sends nothing.
bool ShouldReconfigure(const macosdriver::Config& prior, const macosdriver::Config& updated) {
  if (prior.DNSProxy != updated.DNSProxy) {
    logging::Debug("Triggering a reconfigure due to DNS proxy availability change",
                   {{"prior", prior.DNSProxy}, {"updated", updated.DNSProxy}});
    return true;
  }
  if (prior.ExcludedHosts != updated.ExcludedHosts) {
    logging::Debug("Triggering a reconfigure due to excluded hosts change",
                   {{"prior", Joined(prior.ExcludedHosts)}, {"updated", Joined(updated.ExcludedHosts)}});
    return true;
  }
  if (prior.ManagedHosts != updated.ManagedHosts) {
    logging::Debug("Triggering a reconfigure due to managed hosts change",
                   {{"prior", Joined(prior.ManagedHosts)}, {"updated", Joined(updated.ManagedHosts)}});
    return true;
  }
  // An absent list and an empty one are the same ports: none.
  std::vector<uint16_t> a = prior.Ports.value_or(std::vector<uint16_t>{});
  std::vector<uint16_t> b = updated.Ports.value_or(std::vector<uint16_t>{});
  if (a != b) {
    logging::Debug("Triggering a reconfigure due to ports change",
                   {{"prior", Joined(prior.Ports)}, {"updated", Joined(updated.Ports)}});
    return true;
  }
  return false;
}

// The result wraps the original, so base::Is matches both the enforcement sentinel and the
// original error, and AsSetupError still finds the setup error. A setup error with the
// pending-approval message maps to waiting-for-approval. No answer, or any other setup message,
// maps to not-installed. Any other error is returned unchanged.
base::Error DriverError(const base::Error& err) {
  if (base::Is(err, macosdriver::ErrNoAnswer())) return base::Errorf("{}: {}", ErrDriverNotInstalled(), err);
  if (const auto* setup = macosdriver::AsSetupError(err)) {
    if (setup->Message == macosdriver::kSetupPendingApproval) {
      return base::Errorf("{}: {}", ErrDriverWaitingForApproval(), err);
    }
    return base::Errorf("{}: {}", ErrDriverNotInstalled(), err);
  }
  return err;
}

// The initialisers read cfg_, not the moved-from cfg; this relies on cfg_ being declared before
// excluded_cidrs_. A given clock is held by reference and must outlive the redirector.
Redirector::Redirector(ExtensionRedirectorConfig ext, std::shared_ptr<macosdriver::PreambleListener> preamble,
                       RedirectorConfig cfg, base::Clock* clock)
    : cfg_(std::move(cfg)),
      ext_(std::move(ext)),
      excluded_cidrs_(ExcludedCIDRs(cfg_.ExcludedAddresses)),
      preamble_(std::move(preamble)),
      clock_(clock ? *clock : base::SystemClock()) {
  // Host lists only travel with a DNS proxy, so without the check none are needed.
  if (ext_.DNSProxy) hosts_ = cfg_.IManager;
}

// The task returns only once the Run context is done, so destroying a running redirector blocks
// here until that context is cancelled.
Redirector::~Redirector() {
  if (task_.Joinable()) task_.Join();
}

// Empty when there is no listener or no preamble was recorded for this connection.
std::optional<ConnInfo> Redirector::LookupConnInfo(const base::Conn& conn) const {
  if (!preamble_) return std::nullopt;
  auto m = preamble_->Lookup(&conn);
  if (!m) return std::nullopt;
  return ConnInfo{.IP = m->dst, .Port = m->DstPort, .ProcessName = conntrack::ProcessFileOf(m->Path), .PID = m->PID};
}

void Redirector::ExcludeAddress(const base::Conn& conn, int64_t seconds) {
  if (!preamble_) return;
  auto m = preamble_->Lookup(&conn);
  if (!m) return;
  logging::Debug("Address exclusion is not supported by the network extension yet",
                 {{"ip", m->DstIP}, {"port", static_cast<int64_t>(m->DstPort)}, {"duration", seconds}});
}

// DNS-proxy availability is read at call time. Host lists are filled only while the proxy is
// available and the source has info; otherwise the template's lists stay.
macosdriver::Config Redirector::ExtensionConfig() const {
  macosdriver::Config c = macosdriver::TemplateConfig();
  c.BlockQUIC = cfg_.BlockQUIC;
  c.DNSProxy = ext_.DNSProxy ? ext_.DNSProxy->Available() : false;
  c.ExcludedCIDRs = excluded_cidrs_;
  c.Ports = ext_.Ports;
  c.ShimPort = cfg_.ShimPort;
  if (c.DNSProxy && hosts_) {
    if (auto info = hosts_->Info()) {
      c.ExcludedHosts = info->excluded_hosts;
      c.ManagedHosts = info->hosts;
    }
  }
  // The set sorts the names and merges a configured name that matches a built-in, so the document
  // lists it once.
  std::set<std::string> names(BuiltinExcludedProcessNames().begin(), BuiltinExcludedProcessNames().end());
  for (std::string p : cfg_.ExcludedProcesses) {
    // "C:\Tools\ssh.exe" is sent as "C:/Tools/ssh.exe".
    std::replace(p.begin(), p.end(), '\\', '/');
    names.insert(std::move(p));
  }
  c.ExcludedProcessNames.assign(names.begin(), names.end());
  return c;
}

// Uses a fresh background context because the session context is usually already done here. A
// failure is only logged.
void Redirector::StopExtension() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kStopLimit, &clock_);
  base::CancelOnExit release(cancel);
  if (auto s = ext_.Extension->Stop(ctx); !s) logging::Error("Unable to stop the network extension", {s.error()});
}

base::Result<std::shared_ptr<base::Chan<std::monostate>>> Redirector::Run(const base::Context& ctx) {
  logging::Info("Starting Redirector", {{"shimPort", static_cast<int64_t>(cfg_.ShimPort)}});
  if (!ext_.Extension) return base::Fail(base::Errorf("{}: no extension controller", ErrDriverNotInstalled()));
  if (cfg_.ShimPort == 0) return base::Fail("refusing to configure the extension with no shim port");
  // Subscribing before the first document is built means a host change after this point still
  // wakes the loop.
  std::shared_ptr<base::Signal> host_signal = hosts_ ? hosts_->Subscribe() : nullptr;
  // Watched from before the first document, so a pause at any moment from here on is sent,
  // and a session that starts paused steers nothing.
  std::shared_ptr<base::Signal> pause_signal = cfg_.Pauser ? cfg_.Pauser->Subscribe() : nullptr;
  const bool paused = cfg_.Pauser ? cfg_.Pauser->Get() : false;
  macosdriver::Config first = WantedConfig(paused);
  if (auto s = ext_.Extension->Configure(ctx, first); !s) {
    // After a failed first send the extension is torn down, unless the session itself was
    // cancelled.
    if (!ctx.Done()) StopExtension();
    // Wrapping keeps the DriverError sentinel visible to base::Is on the returned error.
    return base::Fail(base::Errorf("unable to configure the network extension: {}", DriverError(s.error())));
  }
  if (!first.ExcludedCIDRs.empty()) logging::Debug("Excluded addresses applied", {{"addresses", first.ExcludedCIDRs}});
  auto done = std::make_shared<base::Chan<std::monostate>>();
  // The task captures this, and the destructor's join keeps the redirector alive until the task
  // ends. The signals are captured by value, so they live as long as the task.
  task_ = base::Task::Start(
      [this, ctx, host_signal, pause_signal, paused, first, done] {
        try {
          ReconfigureOnUpdates(ctx, host_signal, pause_signal, paused, first);
          logging::Debug("Redirector stopping");
          StopExtension();
          logging::Info("Redirector stopped");
        } catch (const std::exception& e) {
          logging::Error("Redirector panic", {{"error", e.what()}, {"stacktrace", ""}});
        }
        // The channel is closed on both paths, so a Recv on it returns no value once the task has
        // ended.
        done->Close();
      },
      0, "redirector");
  return done;
}

// While paused, the port list is sent empty rather than absent, so the document carries
// "ports":[].
macosdriver::Config Redirector::WantedConfig(bool paused) const {
  macosdriver::Config wanted = ExtensionConfig();
  if (paused) {
    wanted.BlockQUIC = false;
    wanted.Ports = std::vector<uint16_t>{};
  }
  return wanted;
}

// `prior` is always the last document the extension accepted. Placeholder signals and the `never`
// channel stand in for missing sources, so the Select case indices stay fixed: 0 is done, 1 is
// retry, 2 is pause, 3 is hosts.
void Redirector::ReconfigureOnUpdates(const base::Context& ctx, const std::shared_ptr<base::Signal>& hosts,
                                      const std::shared_ptr<base::Signal>& pauses, bool paused,
                                      macosdriver::Config sent) {
  macosdriver::Config prior = std::move(sent);
  base::Signal no_pauses;
  base::Chan<std::monostate>& pause_chan = pauses ? pauses->C() : no_pauses.C();
  base::Signal no_hosts;
  base::Chan<std::monostate>& host_chan = hosts ? hosts->C() : no_hosts.C();
  std::unique_ptr<base::Timer> retry;
  base::Chan<base::Clock::TimePoint> never;
  for (;;) {
    auto& retry_chan = retry ? retry->C() : never;
    std::size_t which = base::Select(base::DoneCase(ctx), base::RecvCase(retry_chan), base::RecvCase(pause_chan),
                                     base::RecvCase(host_chan));
    if (which == 0) return;
    // Only a pause wakeup re-reads the switch; other wakeups keep the last value.
    if (which == 2) paused = cfg_.Pauser ? cfg_.Pauser->Get() : false;
    // Every wakeup rebuilds the whole document, so a change in DNS-proxy availability is picked up
    // only when something else wakes the loop.
    macosdriver::Config wanted = WantedConfig(paused);
    // Drops any pending retry. A failed send below arms a fresh one.
    retry.reset();
    if (!ShouldReconfigure(prior, wanted)) continue;
    if (auto s = ext_.Extension->Configure(ctx, wanted); !s) {
      // A send cut short by cancellation ends the loop without arming a retry.
      if (ctx.Done()) return;
      logging::Error("Unable to send the updated config to the network extension. Will retry",
                     {{"retry", std::chrono::nanoseconds(kRetry)}, s.error()});
      retry = std::make_unique<base::Timer>(clock_, kRetry);
      continue;
    }
    logging::Debug("Sent the updated config to the network extension",
                   {{"dns-proxy", wanted.DNSProxy},
                    {"excluded", static_cast<int64_t>(wanted.ExcludedHosts.size())},
                    {"managed", static_cast<int64_t>(wanted.ManagedHosts.size())},
                    {"ports", static_cast<int64_t>(wanted.Ports ? wanted.Ports->size() : 0)}});
    // `prior` is only replaced on success, so a document that failed to send still differs and is
    // sent again on the next wakeup.
    prior = std::move(wanted);
  }
}

}  // namespace corvane::daemon::policy
