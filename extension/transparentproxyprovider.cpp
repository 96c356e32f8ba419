/*
 * Drives the transparent proxy from configuration to flows. StartProxy and the configure and stop
 * messages all go through Apply, which installs tunnel network settings and, only once the tunnel
 * reports success, records config_ and shares or empties the DNS host state. Agent requests are
 * bracketed by BeginAgentApply and EndAgentApply, whose generation counter lets the shim-outage
 * drop and its delayed re-arm stand down when an agent request came after them. HandleNewFlow
 * filters each flow on a snapshot of config_, and Adopt opens it and hands it to a FlowSplice kept
 * in active_splices_ until the splice's teardown.
 */
#include "extension/transparentproxyprovider.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/netaddr.h"
#include "extension/flowendpoint.h"

namespace corvane::extension {

using messages::ExtensionConfig;
using messages::ExtensionError;
using messages::ProviderRequest;
using messages::ProviderResponse;

namespace {

// Formats an optional port list for the log, e.g. {443, 80} as "[443, 80]" and an absent list as
// "[]".
std::string PortList(const std::optional<std::vector<uint16_t>>& ports) {
  return fmt::format("[{}]", fmt::join(ports.value_or(std::vector<uint16_t>{}), ", "));
}

// Lets callers read an absent list as empty without copying; the result refers to the optional's
// own vector when present, so it is valid only while that optional lives.
const std::vector<std::string>& OrEmpty(const std::optional<std::vector<std::string>>& v) {
  static const std::vector<std::string> kEmpty;
  return v ? *v : kEmpty;
}

// An absent list contains nothing, so the answer is then false.
bool Contains(const std::optional<std::vector<std::string>>& list, const std::string& s) {
  const auto& l = OrEmpty(list);
  return std::find(l.begin(), l.end(), s) != l.end();
}

}  // namespace

// The constructor is private and the provider relies on weak_from_this, so every instance is built
// here straight into a shared_ptr; std::make_shared could not reach the private constructor.
std::shared_ptr<TransparentProxyProvider> TransparentProxyProvider::New(ProviderOptions options) {
  return std::shared_ptr<TransparentProxyProvider>(new TransparentProxyProvider(std::move(options)));
}

TransparentProxyProvider::TransparentProxyProvider(ProviderOptions options)
    : opts_(std::move(options)), log_(opts_.log), clock_(opts_.clock ? *opts_.clock : base::SystemClock()) {
  // With no checker given, an executable path is trusted only when IsRootOwnedPath holds.
  if (!opts_.trusted_path) opts_.trusted_path = IsRootOwnedPath;
}

// --- Start, stop and provider messages ---

std::optional<ExtensionConfig> TransparentProxyProvider::DecodeConfig(const std::optional<nlohmann::json>& options) {
  // Absent, null or empty start options mean none were given, and StartProxy then falls back to
  // the saved file.
  if (!options || options->is_null() || options->empty()) return std::nullopt;
  auto c = ExtensionConfig::FromJSON(*options);
  // Options that fail to decode, such as another version, or that describe a teardown are treated
  // the same as no options.
  if (!c || c->IsTeardown()) return std::nullopt;
  return std::move(*c);
}

void TransparentProxyProvider::StartProxy(const std::optional<nlohmann::json>& options, steering::Completion done) {
  // Counted as an agent request before anything is installed, so a shim outage reported meanwhile
  // leaves the rules to this start; the completion ends the count.
  BeginAgentApply();
  auto from_options = DecodeConfig(options);
  // Start options win; the saved file is read only when they are unusable.
  std::optional<ExtensionConfig> config = from_options ? from_options : opts_.saved->Load();
  if (!config) {
    log_.Error("starting with no usable configuration — no flows will be adopted");
  } else {
    log_.Notice(fmt::format("starting with shimPort={} ports={} fromAgent={}", config->shimPort, PortList(config->ports),
                            from_options ? "true" : "false"));
  }
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  // Apply runs even with no configuration, installing settings without included rules. On success
  // only options from the agent are stored, so a start from the saved file does not rewrite it.
  // done runs whether or not the provider still exists.
  Apply(config, false, [weak, from_options, done](std::optional<base::Error> err) {
    if (auto self = weak.lock()) {
      self->EndAgentApply();
      if (err) {
        self->log_.Error(fmt::format("startProxy failed: {}", *err));
      } else if (from_options) {
        self->opts_.saved->Store(from_options);
      }
    }
    if (done) done(err);
  });
}

// Stops without installing any settings: the configuration is cleared directly, the saved file is
// kept, and the generation bump makes a pending shim-outage re-arm stand down.
void TransparentProxyProvider::StopProxy(int reason, const std::function<void()>& done) {
  log_.Notice(fmt::format("stopped (reason {})", reason));
  {
    std::lock_guard lock(config_mu_);
    ++agent_generation_;
    config_.reset();
  }
  EmptyDNSState();
  if (done) done();
}

void TransparentProxyProvider::HandleAppMessage(std::string_view data, ReplyFunc reply) {
  // A null reply function is allowed; the response is then never encoded.
  auto respond = [reply](const ProviderResponse& r) {
    if (reply) reply(r.Encode());
  };
  auto request = ProviderRequest::Decode(data);
  if (!request) {
    log_.Error(fmt::format("undecodable provider message: {}", request.error()));
    // The failure detail is the decoder's message, e.g. for an unknown op or an unsupported config
    // version.
    return respond(ProviderResponse::Failure(request.error().Message()));
  }
  switch (request->op) {
    case messages::Operation::kStatus: {
      bool steering;
      {
        std::lock_guard lock(config_mu_);
        // Steering means a configuration is in force, which is false between a shim-outage drop
        // and its re-arm.
        steering = config_.has_value();
      }
      return respond(ProviderResponse::Success(steering));
    }
    case messages::Operation::kStop:
      // The stop counts as an agent request until StopSteering's completion ends it.
      BeginAgentApply();
      log_.Notice("steering stopped by the agent");
      return StopSteering(respond);
    case messages::Operation::kConfigure:
      break;
  }
  // Only configure reaches this point; it counts as an agent request until its own completion or
  // StopSteering's ends it.
  BeginAgentApply();
  // A configure without a configuration, or one whose shim port makes it a teardown, is answered
  // as a stop.
  if (!request->config || request->config->IsTeardown()) {
    log_.Notice("configure with no usable shim port — treating as stop");
    return StopSteering(respond);
  }
  // Copied so the completion can capture it by value and store the same configuration that was
  // installed.
  const ExtensionConfig config = *request->config;
  log_.Notice(fmt::format("reconfigured: shimPort={} ports={} excludedCIDRs={}", config.shimPort,
                          PortList(config.ports), OrEmpty(config.excludedCIDRs).size()));
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  // On failure the previous configuration and saved file stay, since Apply's completion records a
  // configuration only after success; the response is still sent if the provider is gone, but
  // nothing is stored then.
  Apply(config, false, [weak, config, respond](std::optional<base::Error> err) {
    auto self = weak.lock();
    if (self) self->EndAgentApply();
    if (err) return respond(ProviderResponse::Failure(err->Message()));
    if (self) self->opts_.saved->Store(config);
    respond(ProviderResponse::Success(true));
  });
}

// Installs settings with no included rules and empties the DNS state; only on success is the saved
// file removed and steering reported as false.
void TransparentProxyProvider::StopSteering(const std::function<void(ProviderResponse)>& reply) {
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  Apply(std::nullopt, false, [weak, reply](std::optional<base::Error> err) {
    auto self = weak.lock();
    if (self) self->EndAgentApply();
    if (err) return reply(ProviderResponse::Failure(err->Message()));
    if (self) self->opts_.saved->Store(std::nullopt);
    reply(ProviderResponse::Success(false));
  });
}

// agent_applies_ counts requests still applying; the generation moves both at the start and at the
// end, so a snapshot taken by the outage handling goes stale once any agent request has begun or
// finished since.
void TransparentProxyProvider::BeginAgentApply() {
  std::lock_guard lock(config_mu_);
  ++agent_applies_;
  ++agent_generation_;
}

// Each BeginAgentApply must be matched by one call here; with agent_applies_ left above zero,
// every later shim outage would be ignored.
void TransparentProxyProvider::EndAgentApply() {
  std::lock_guard lock(config_mu_);
  --agent_applies_;
  ++agent_generation_;
}

// --- Network settings ---

bool TransparentProxyProvider::Apply(std::optional<ExtensionConfig> config, bool keeping_dns_state,
                                     steering::Completion done, const std::function<bool()>& still_current) {
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  // Settings start with only the tunnel's remote address, so the teardown path below installs no
  // included or excluded rules.
  steering::NetworkSettings settings{.tunnel_remote_address = kTunnelRemoteAddress};
  // Held from the still_current check through the install call, so that no other Apply can install
  // between the check and the install.
  std::lock_guard apply_lock(apply_mu_);
  // Returns false without running done, which tells the caller it stood down.
  if (still_current && !still_current()) return false;
  if (config && !config->IsTeardown()) {
    // blockQUIC widens each rule from TCP to any protocol, so UDP flows reach HandleNewFlow and
    // can be blocked.
    auto rules = NetworkRules(*config->ports, config->blockQUIC.value_or(false));
    if (!rules) {
      // Rule errors (no steerable port, more than the port budget) complete at once; nothing is
      // installed and config_ keeps its previous value.
      done(rules.error());
      return true;
    }
    settings.included = std::move(*rules);
    // Malformed excluded CIDRs are logged and dropped rather than failing the configuration.
    settings.excluded = ExcludedRules(OrEmpty(config->excludedCIDRs), log_);
    // The configuration becomes current only after the tunnel accepts the settings; on error
    // config_ and the DNS state are left as they were.
    opts_.tunnel->SetTunnelNetworkSettings(std::move(settings), [weak, config, done](std::optional<base::Error> err) {
      if (err) return done(err);
      if (auto self = weak.lock()) {
        {
          std::lock_guard lock(self->config_mu_);
          self->config_ = config;
        }
        self->ShareManagedHosts(config);
      }
      done(std::nullopt);
    });
    return true;
  }
  // The outage drop passes keeping_dns_state, so the managed hosts survive until the re-arm or
  // until the retries give up.
  opts_.tunnel->SetTunnelNetworkSettings(std::move(settings), [weak, keeping_dns_state, done](std::optional<base::Error> err) {
    if (err) return done(err);
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->config_mu_);
        self->config_.reset();
      }
      if (!keeping_dns_state) self->EmptyDNSState();
    }
    done(std::nullopt);
  });
  return true;
}

base::Result<std::vector<steering::NetworkRule>> TransparentProxyProvider::NetworkRules(
    const std::vector<uint16_t>& ports, bool include_udp) {
  // Ports 0 and 53 are dropped before the budget check, and duplicates are kept: {443, 53, 80}
  // steers 443 and 80, while {443, 443} gives four rules.
  std::vector<uint16_t> steered;
  for (uint16_t p : ports) {
    if (p != 0 && p != 53) steered.push_back(p);
  }
  if (steered.empty()) return base::Fail(ExtensionError::NoConfiguration());
  // The budget counts ports after filtering: 64 ports give 128 rules, and 65 fail.
  if (steered.size() > kPortBudget) return base::Fail(ExtensionError::TooManyPorts(static_cast<int64_t>(steered.size())));
  const auto protocol = include_udp ? steering::RuleProtocol::kAny : steering::RuleProtocol::kTcp;
  std::vector<steering::NetworkRule> rules;
  rules.reserve(steered.size() * 2);
  for (uint16_t p : steered) {
    // Each port is matched on every IPv4 and every IPv6 address through prefix 0.
    rules.push_back({"0.0.0.0", p, 0, protocol});
    rules.push_back({"::", p, 0, protocol});
  }
  return rules;
}

std::optional<int> TransparentProxyProvider::FullPrefixLength(std::string_view address) {
  // An address with a zone index, such as fe80::1%en0, is refused before parsing.
  if (address.find('%') != std::string_view::npos) return std::nullopt;
  auto ip = base::ParseIp(address);
  if (!ip) return std::nullopt;
  return ip->v4 ? 32 : 128;
}

std::vector<steering::NetworkRule> TransparentProxyProvider::ExcludedRules(const std::vector<std::string>& cidrs,
                                                                           const log::Log& log) {
  std::vector<steering::NetworkRule> rules;
  for (const auto& text : cidrs) {
    std::string_view t = text;
    auto slash = t.find('/');
    std::string_view address = t.substr(0, slash);
    auto full = FullPrefixLength(address);
    std::optional<int64_t> prefix;
    if (full) {
      if (slash == std::string_view::npos) {
        prefix = *full;
      } else {
        std::string_view digits = t.substr(slash + 1);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        int64_t v = 0;
        // from_chars fails on a value too large for int64_t, so an overlong number is refused; it
        // does accept a leading '-', giving a negative prefix that the check below catches.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) prefix = v;
      }
    }
    // *full is read only when a prefix was set, which happens only with a full length, so the
    // prefix must lie between 0 and 32 or 128 according to the address's own family.
    if (!prefix || *prefix < 0 || *prefix > *full) {
      log.Error("ignoring malformed excluded CIDR " + text);
      continue;
    }
    // Port 0 and any protocol: the whole network is excluded.
    rules.push_back({std::string(address), 0, static_cast<int>(*prefix), steering::RuleProtocol::kAny});
  }
  return rules;
}

// --- DNS steering state ---

void TransparentProxyProvider::ShareManagedHosts(const std::optional<ExtensionConfig>& config) {
  // The host patterns reach the DNS proxy only while dnsProxy is on; otherwise the shared DNS
  // state is emptied.
  if (config && config->dnsProxy.value_or(false)) {
    opts_.dns.managedHosts->Update(OrEmpty(config->managedHosts), OrEmpty(config->excludedHosts));
    // Called after Update, so the direct-address store hears of the change once the new patterns
    // are in place.
    opts_.dns.directAddresses->PatternsChanged();
    return;
  }
  EmptyDNSState();
}

void TransparentProxyProvider::EmptyDNSState() {
  opts_.dns.managedHosts->Update({}, {});
  opts_.dns.directAddresses->RemoveAll();
}

// --- Shim outages ---

void TransparentProxyProvider::ShimReachable() {
  // Any successful splice resets the retry count; a new configuration from the agent does not.
  std::lock_guard lock(config_mu_);
  shim_retry_count_ = 0;
}

void TransparentProxyProvider::ShimUnreachable() {
  // Copy of the configuration being dropped, kept for the re-arm.
  ExtensionConfig taken;
  int64_t generation;
  {
    std::lock_guard lock(config_mu_);
    // An agent request in flight will settle the rules itself, so the outage neither drops nor
    // re-arms.
    if (agent_applies_ != 0) {
      log_.Debug("shim is unreachable while an agent request is applying — leaving the rules to it");
      return;
    }
    // Already dropped, e.g. by another splice failing in the same outage, or never configured:
    // nothing more to do.
    if (!config_) return;
    taken = *config_;
    generation = agent_generation_;
    // Cleared under the same lock as the snapshot, so new flows are declined from here on, before
    // the tunnel settings change.
    config_.reset();
  }
  log_.Error("shim is unreachable — dropping network rules so traffic goes direct");
  // An agent request that began since the configuration was taken decides the rules: the
  // drop (and its re-arm) would undo a newer configuration.
  auto unchanged = [this, generation] {
    std::lock_guard lock(config_mu_);
    return agent_generation_ == generation;
  };
  // Drops the rules with the DNS state kept; the completion ignores errors.
  if (!Apply(std::nullopt, true, [](std::optional<base::Error>) {}, unchanged)) {
    log_.Notice("keeping the network rules despite the shim outage: the agent has changed the configuration since");
    return;
  }

  std::lock_guard lock(config_mu_);
  // With a limit of 3 the count goes from 0 to 1, 2 and 3 over three re-arms; the fourth outage in
  // a row finds 3 and gives up, emptying the DNS state that the drop kept.
  if (shim_retry_count_ > kShimRetryLimit - 1) {
    log_.Error(fmt::format("shim still unreachable after {} retries — steering stays off until the agent reconfigures",
                           kShimRetryLimit));
    EmptyDNSState();
    return;
  }
  const int64_t attempt = ++shim_retry_count_;
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  // The re-arm captures the taken configuration and the generation of the drop; the provider is
  // held weakly, so once the provider is gone the re-arm does nothing.
  clock_.Schedule(kShimRetryDelay, [weak, taken, generation, attempt] {
    auto self = weak.lock();
    if (!self) return;
    // Checked and installed in one step, so an agent request cannot come in between.
    auto unchanged = [&self, generation, attempt] {
      std::lock_guard lock(self->config_mu_);
      if (self->agent_generation_ != generation) {
        self->log_.Notice("dropping the shim-outage re-arm: the agent has changed the configuration since");
        return false;
      }
      self->log_.Notice(
          fmt::format("re-arming network rules after shim outage (attempt {}/{})", attempt, kShimRetryLimit));
      return true;
    };
    // Installs the taken configuration in full, which shares its DNS hosts again; errors are
    // ignored.
    self->Apply(taken, false, [](std::optional<base::Error>) {}, unchanged);
  });
}

// --- Flows ---

std::pair<pid_t, std::string> TransparentProxyProvider::SourceProcess(const steering::Flow& flow) {
  // An unknown pid or path comes back as -1 or "-", the forms that the log lines and the flow
  // decisions test for.
  auto source = flow.Source();
  if (!source) return {-1, "-"};
  return {source->pid < 0 ? -1 : source->pid, source->path.empty() ? "-" : source->path};
}

bool TransparentProxyProvider::IsRootOwnedPath(const std::string& path) {
  namespace fs = std::filesystem;
  // Only absolute paths can pass.
  if (path.empty() || path.front() != '/') return false;
  fs::path p(path);
  // Walks from the path itself up to the root; each entry must be owned by uid 0 and not writable
  // by group or others. lstat examines a symbolic link itself rather than its target, and any
  // entry that cannot be examined fails the check.
  for (;;) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (p == p.root_path()) return true;
    p = p.parent_path();
  }
}

// Without a path the flow is never ours, whatever signing identifier it reports; the error is
// logged only when there is no signing identifier either. A listed path counts only if
// trusted_path also holds.
bool TransparentProxyProvider::IsOurOwnFlow(const steering::Flow& flow, const ExtensionConfig& config) {
  // Signing identifiers and names are claims any program can make; only a path in a folder
  // that root alone may write to proves a program is ours.
  auto [pid, path] = SourceProcess(flow);
  if (path == "-") {
    if (flow.SourceSigningIdentifier().empty()) {
      log_.Error(fmt::format("no resolvable identity for flow (pid {}) — assuming it is not our flow", pid));
    }
    return false;
  }
  return Contains(config.selfExecutablePaths, path) && opts_.trusted_path(path);
}

std::optional<std::string> TransparentProxyProvider::ExcludedProcessName(const steering::Flow& flow,
                                                                        const ExtensionConfig& config) {
  // No patterns means no process is excluded, and a flow without a path cannot match.
  const auto& patterns = OrEmpty(config.excludedProcessNames);
  if (patterns.empty()) return std::nullopt;
  auto [pid, path] = SourceProcess(flow);
  if (path == "-") return std::nullopt;
  const std::string name = std::filesystem::path(path).filename().string();
  for (const auto& pattern : patterns) {
    const std::string& target = pattern.find('/') != std::string::npos ? path : name;
    if (::fnmatch(pattern.c_str(), target.c_str(), FNM_CASEFOLD) == 0) return pattern;
  }
  return std::nullopt;
}

bool TransparentProxyProvider::IsValidDestination(std::string_view dst_ip, uint16_t dst_port) {
  // A port of 0 or an empty address cannot be dialled.
  if (dst_port == 0 || dst_ip.empty()) return false;
  // A zoned link-local address names an interface of this machine only: the shim could not
  // dial it back, so such a flow is left to go direct.
  if (dst_ip.find('%') != std::string_view::npos) return false;
  // Host names do not parse as addresses and are declined.
  return base::ParseIp(dst_ip).has_value();
}

FlowMetadata TransparentProxyProvider::Metadata(const steering::Flow& flow) {
  FlowMetadata m;
  std::tie(m.dstIP, m.dstPort) = FlowEndpoint::Destination(flow);
  // Always tcp, because HandleNewFlow adopts only TCP flows.
  m.proto = "tcp";
  // Optional fields are set only when known, so the preamble leaves them out otherwise.
  if (auto h = flow.RemoteHostname(); !h.empty()) m.hostname = h;
  auto [pid, path] = SourceProcess(flow);
  if (pid >= 0) m.pid = pid;
  if (path != "-") m.path = path;
  if (auto id = flow.SourceSigningIdentifier(); !id.empty()) m.signingID = id;
  return m;
}

// A blocked flow is closed both ways with the same error; HandleNewFlow still reports it as taken.
void TransparentProxyProvider::Block(const std::shared_ptr<steering::Flow>& flow) {
  auto [pid, path] = SourceProcess(*flow);
  log_.Notice(fmt::format("QUIC flow blocked: pid {} {}", pid, path));
  auto refused = base::MakeError("the flow was refused");
  flow->CloseRead(refused);
  flow->CloseWrite(refused);
}

bool TransparentProxyProvider::HandleNewFlow(const std::shared_ptr<steering::Flow>& flow) {
  // Decisions run on a copy of the configuration outside the lock, so a concurrent change does not
  // alter a decision under way.
  std::optional<ExtensionConfig> config;
  {
    std::lock_guard lock(config_mu_);
    config = config_;
  }
  if (!config) return false;
  // Own and excluded flows are set aside before the kind is looked at, so they are never blocked
  // as QUIC.
  if (IsOurOwnFlow(*flow, *config)) return false;
  if (auto pattern = ExcludedProcessName(*flow, *config)) {
    log_.Notice("flow declined: excluded process " + *pattern);
    return false;
  }
  switch (flow->Kind()) {
    case steering::FlowKind::kUdp:
      // UDP is taken only to be blocked, and only when blockQUIC is set.
      if (!config->blockQUIC.value_or(false)) return false;
      Block(flow);
      return true;
    case steering::FlowKind::kTcp:
      break;
    case steering::FlowKind::kOther:
      return false;
  }
  FlowMetadata metadata = Metadata(*flow);
  if (!IsValidDestination(metadata.dstIP, metadata.dstPort)) {
    log_.Error(fmt::format("declining flow with unusable destination {}:{}", metadata.dstIP, metadata.dstPort));
    return false;
  }
  // Addresses known as direct through DNS count only while DNS steering is on.
  if (config->dnsProxy.value_or(false) && opts_.dns.directAddresses->Contains(metadata.dstIP)) {
    log_.Debug(fmt::format("declining flow known direct via DNS {}:{}", metadata.dstIP, metadata.dstPort));
    return false;
  }
  // An adopted flow is reported as taken even if opening or splicing fails later.
  Adopt(flow, metadata, *config);
  return true;
}

void TransparentProxyProvider::Adopt(const std::shared_ptr<steering::Flow>& flow, const FlowMetadata& metadata,
                                     const ExtensionConfig& config) {
  // A preamble that cannot be built, e.g. over its size cap, closes the flow without opening it.
  auto preamble = metadata.Preamble();
  if (!preamble) {
    log_.Error(fmt::format("unable to build preamble: {}", preamble.error()));
    flow->CloseRead(preamble.error());
    flow->CloseWrite(preamble.error());
    return;
  }
  std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
  const uint16_t shim_port = config.shimPort;
  // The completion holds the flow until open finishes; an open error is only logged, and the flow
  // is not closed here.
  flow->Open([weak, flow, metadata, shim_port, line = std::move(*preamble)](std::optional<base::Error> err) {
    auto self = weak.lock();
    if (!self) return;
    if (err) {
      self->log_.Error(fmt::format("unable to open flow: {}", *err));
      return;
    }
    // The splice reports shim success and failure back through weak references, which feed the
    // retry count and the outage handling.
    auto splice = FlowSplice::New(
        flow, shim_port, line, metadata, self->log_,
        [weak] {
          if (auto p = weak.lock()) p->ShimReachable();
        },
        [weak] {
          if (auto p = weak.lock()) p->ShimUnreachable();
        },
        self->opts_.splice);
    splice->SetOnTeardown([weak](FlowSplice* s) {
      auto p = weak.lock();
      if (!p) return;
      // The last hold goes here, outside the table's lock.
      auto removed = p->Release(s);
    });
    // Retained before Start, so a splice that ends at once finds its entry to release instead of
    // being left in the table.
    self->Retain(splice);
    self->log_.Notice(fmt::format("flow adopted: {}:{}", metadata.dstIP, metadata.dstPort));
    splice->Start();
  });
}

void TransparentProxyProvider::Retain(const std::shared_ptr<FlowSplice>& splice) {
  std::lock_guard lock(splices_mu_);
  // Keyed by the splice's address, which is what the teardown callback hands back.
  active_splices_[splice.get()] = splice;
}

std::shared_ptr<FlowSplice> TransparentProxyProvider::Release(FlowSplice* splice) {
  std::lock_guard lock(splices_mu_);
  auto it = active_splices_.find(splice);
  // A splice that is unknown or already released gives nullptr.
  if (it == active_splices_.end()) return nullptr;
  auto removed = std::move(it->second);
  active_splices_.erase(it);
  return removed;
}

// --- Read-outs ---

std::optional<ExtensionConfig> TransparentProxyProvider::CurrentConfig() {
  // Read-outs return copies taken under the lock; the values may change as soon as they return.
  std::lock_guard lock(config_mu_);
  return config_;
}

int64_t TransparentProxyProvider::ShimRetryCount() {
  std::lock_guard lock(config_mu_);
  return shim_retry_count_;
}

std::size_t TransparentProxyProvider::ActiveSplices() {
  std::lock_guard lock(splices_mu_);
  return active_splices_.size();
}

}  // namespace corvane::extension
