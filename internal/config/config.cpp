/*
 * Builds a session's running Configuration. Get discovers the gateway from the token's issuer,
 * then takes or fetches the agent configuration and picks the region's gateway through SetRegion.
 * It then fetches the OS probe table from that gateway and derives the tunnel proxy settings.
 * Configuration's methods keep proxy_url and pac in step with the region, the discovery record and
 * the listening address. Get passes the client from NewClient to every fetch.
 */
#include "internal/config/config.h"

#include <cctype>

#include "api/backend/agent_config_gateway.h"
#include "internal/logging/log.h"
#include "internal/vantry/agentconfig.h"
#include "internal/vantry/records.h"
#include "tessary/codec.h"

namespace corvane::config {
namespace {

std::string EncodeForLog(const tessary::Encodable& record) {
  auto bytes = tessary::Encode("application/json", record);
  // A failed encoding is logged as "<message>" instead of failing the caller.
  if (!bytes) return fmt::format("<{}>", bytes.error().Message());
  return tessary::ToString(*bytes);
}

std::string ProbesForLog(const backend::OSProbesList& probes) {
  std::string out = "[";
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (i > 0) out += ",";
    // Null entries print as null, which keeps the logged array valid JSON.
    out += probes[i] ? EncodeForLog(*probes[i]) : "null";
  }
  return out + "]";
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

void Configuration::SetRegion(std::string_view region) {
  if (agent) agent->Region = std::string(region);
  // Without a discovery record, proxy_url keeps its old value even though the agent's region
  // changed.
  if (!vantry_) return;
  auto [url, found] = vantry_->URLForRegion(region);
  // An empty region falls back to the default gateway without a warning. The warning shows the URL
  // before the port is added.
  if (!found && !region.empty()) {
    logging::Warn("No vantry for the region. Using the global vantry", {{"region", region}, {"vantry", url}});
  }
  proxy_url = WithPort(url, vantry_->port);
}

void Configuration::SetListeningHostPort(std::string host_port) {
  // pac is formatted before host_port is moved away. Swapping the two lines would format a
  // moved-from string.
  pac = fmt::format("http://{}/_pellory/proxy.pac", host_port);
  listening_host_port = std::move(host_port);
}

std::string Configuration::RequestedListeningHostPort() const {
  // Port 0 lets the system pick a free port, and it is the only choice while there is no agent
  // configuration.
  if (!agent || agent->UseDynamicPort) return "127.0.0.1:0";
  return fmt::format("127.0.0.1:{}", agent->ListeningPort);
}

std::string WithPort(std::string_view url, int64_t port) {
  // Zero and negative ports leave the URL as it is. Nothing checks whether the URL already holds a
  // port.
  if (port > 0) return fmt::format("{}:{}", url, port);
  return std::string(url);
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // A single byte outside the token set, a space for example, returns the name untouched. An
    // empty name skips both loops and returns "".
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only a byte that follows a hyphen is upper-cased, so "x-pellory-ID" becomes "X-Pellory-Id".
    // "a--b" becomes "A--B" because a hyphen after a hyphen also sets upper.
    upper = c == '-';
  }
  return out;
}

base::HttpClient NewClient(const base::HttpClientOptions& tls) {
  base::HttpClientOptions o = tls;
  // Clearing the proxy sends these requests straight to the gateway, whatever proxy the given
  // options name.
  o.proxy.clear();
  o.follow_redirects = true;
  o.redirect_keeps_credentials = true;
  return base::HttpClient(o);
}

vantry::Fetched<pellib::vantry::Info> GetMyVantryInfo(const base::Context& ctx, std::string_view api_url,
                                                      std::string_view token, const base::HttpClient& client,
                                                      const Options& opts) {
  vantry::Fetched<pellib::vantry::Info> out;
  vantry::RetryOptions retry = opts.retry;
  // Here a clock in opts.retry wins over opts.clock, the reverse of the order GetDefaultAllowHosts
  // uses.
  if (!retry.clock) retry.clock = opts.clock;
  out.errors = vantry::FetchWithRetries(
      ctx, api_url, vantry::Backend::kDiscovery,
      [&](const base::Context& c) -> base::Status {
        auto info = pellib::vantry::GetVantryInfo(c, api_url, token, client, retry.request_limit);
        if (!info) return base::Fail(info.error());
        logging::Debug("My Vantry information", {{"info", pellib::vantry::EncodeInfo(*info)}});
        out.value = std::move(*info);
        return base::Ok();
      },
      retry);
  // Any recorded error marks the fetch as failed and drops a value that an earlier try stored.
  if (!out.errors.empty()) out.value.reset();
  return out;
}

base::Status Get(const base::Context& ctx, std::string_view discovery_user, const base::HttpClientOptions& tls,
                 const token::IdentityToken& identity, std::string_view token_text, Configuration* cfg,
                 const backend::AgentConfig* given, const Options& opts) {
  if (cfg == nullptr) return base::Fail("invalid configuration");
  const base::HttpClient client = NewClient(tls);
  vantry::RetryOptions retry = opts.retry;
  if (!retry.clock) retry.clock = opts.clock;

  auto discovered = GetMyVantryInfo(ctx, identity.GetIssuer(), token_text, client, opts);
  // Only the first error goes into the message. Errorf keeps it in the chain, so base::Is still
  // finds its sentinel.
  if (!discovered.ok()) return base::Fail(base::Errorf("unable to get vantry info: {}", discovered.errors[0]));
  pellib::vantry::Info info = std::move(*discovered.value);
  logging::Debug("Configuration information", {{"vantry", pellib::vantry::EncodeInfo(info)}});

  backend::AgentConfig agent;
  if (given == nullptr) {
    // The agent configuration comes from the default gateway, because the region is only known
    // once the configuration has been read.
    auto fetched = vantry::GetConfig(ctx, discovery_user, WithPort(info.url, info.port), token_text, client, retry);
    if (!fetched.ok()) return base::Fail(base::Errorf("unable to get agent config: {}", fetched.errors[0]));
    agent = std::move(*fetched.value);
  } else {
    agent = given->DeepCopy();
  }

  // The record must be set before SetRegion, which needs it to compute proxy_url. From here on cfg
  // is written, so a later probe failure leaves cfg with the new record, agent and proxy_url.
  cfg->SetDiscoveryRecord(info);
  cfg->agent = std::move(agent);
  cfg->SetRegion(cfg->agent->Region);

  auto probes = vantry::GetOSProbes(ctx, discovery_user, cfg->proxy_url, token_text, client, retry);
  if (!probes.ok()) return base::Fail(base::Errorf("unable to get agent scanner config: {}", probes.errors[0]));
  // The tunnel proxy's credentials stay out of the log.
  logging::Debug("Configuration agent", {{"agent-config", EncodeForLog(backend::RedactedAgentConfig(*cfg->agent))},
                                         {"os-probes", ProbesForLog(*probes.value)}});

  cfg->os_probes = std::move(*probes.value);
  cfg->cas = info.cas;
  cfg->tunnel_enabled = cfg->agent->TunnelEnabled;
  // Reset on every call, so a proxy from an earlier Get does not survive a configuration that
  // turns the tunnel off or drops its URL.
  cfg->tunnel_proxy.reset();
  if (cfg->agent->TunnelEnabled && !cfg->agent->TunnelProxyURL.empty()) {
    pellib::tunnel::ProxyConfig proxy;
    proxy.url = cfg->agent->TunnelProxyURL;
    if (cfg->agent->TunnelProxyHeaders) {
      // Names are canonicalised as they are added, so "x-org-ID" is stored as "X-Org-Id".
      for (const auto& [name, value] : *cfg->agent->TunnelProxyHeaders) proxy.connect_headers.Add(CanonicalHeaderKey(name), value);
    }
    if (cfg->agent->TunnelProxyAuth && cfg->agent->TunnelProxyAuth->Basic) {
      const auto& basic = *cfg->agent->TunnelProxyAuth->Basic;
      proxy.auth.basic = std::make_shared<pellib::tunnel::ProxyAuthBasic>(
          pellib::tunnel::ProxyAuthBasic{basic.Username, basic.Password});
    }
    cfg->tunnel_proxy = std::move(proxy);
  }
  return base::Ok();
}

}  // namespace corvane::config
