// The running configuration of a daemon session and the code that fills it from the
// organisation's gateway; the default allow-list of hosts; the token file that lets the daemon
// run a session without a logged-in user; and removal of a stored token at logout.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/backend/agent_config.h"
#include "api/backend/driver_port_range.h"
#include "api/backend/os_probe.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "internal/vantry/client.h"
#include "ostrel/pkgs/token/identity_token.h"
#include "pellib/tunnel/tunnel.h"
#include "pellib/vantry/vantry.h"

namespace corvane::config {

// The running configuration of one session. The daemon core guards it with its configuration
// lock; the methods here take no lock.
class Configuration {
 public:
  std::optional<backend::AgentConfig> agent;  // the organisation's agent configuration
  backend::OSProbesList os_probes;
  // The session's gateway: the region's or the default one, with the discovery record's port.
  std::string proxy_url;
  std::string cas;  // the gateway's CA certificates, PEM
  std::string listening_host_port;
  std::string listening_host_port_shim;
  std::string pac;  // URL of the PAC file the local proxy serves
  bool tunnel_enabled = false;
  std::optional<pellib::tunnel::ProxyConfig> tunnel_proxy;

  // Sets the agent configuration's region and, once a discovery record is known, the gateway
  // URL of that region (the default gateway, with a warning, for a region it does not list).
  void SetRegion(std::string_view region);
  // The local proxy's address and the PAC URL it serves.
  void SetListeningHostPort(std::string host_port);
  // Where the local proxy should listen: port 0 when the agent configuration asks for a dynamic
  // port (or there is none yet), else its listening port.
  std::string RequestedListeningHostPort() const;

  const std::optional<pellib::vantry::Info>& DiscoveryRecord() const { return vantry_; }
  void SetDiscoveryRecord(pellib::vantry::Info info) { vantry_ = std::move(info); }

 private:
  std::optional<pellib::vantry::Info> vantry_;
};

// The driver port ranges of the configuration file ("driver-port-ranges").
struct DriverPortRangesConfig {
  std::vector<backend::DriverPortRange> driver_port_ranges;
};

struct Options {
  // Token times and retry pauses; the system clock when null.
  base::Clock* clock = nullptr;
  // Tries and pauses of the discovery, configuration, probe and allow-list requests.
  vantry::RetryOptions retry;
};

// The HTTP client of Get and GetDefaultAllowHosts: the given TLS settings, no HTTP proxy, and
// every redirect followed with all the request's headers (the bearer token included).
base::HttpClient NewClient(const base::HttpClientOptions& tls);

// Discovers the gateway with the token, pulls the agent configuration (unless one is given)
// and the probe table, and fills cfg.
base::Status Get(const base::Context& ctx, std::string_view discovery_user, const base::HttpClientOptions& tls,
                 const token::IdentityToken& identity, std::string_view token_text, Configuration* cfg,
                 const backend::AgentConfig* agent, const Options& opts = {});

// The discovery document under the fetch rule (4 tries of 15 s, 3 s apart; a rejected token
// ends it at once).
vantry::Fetched<pellib::vantry::Info> GetMyVantryInfo(const base::Context& ctx, std::string_view api_url,
                                                      std::string_view token, const base::HttpClient& client,
                                                      const Options& opts = {});

// "%s:%d" for a port above 0, else the URL unchanged.
std::string WithPort(std::string_view url, int64_t port);

// A header name in canonical form: "x-pellory-id" -> "X-Pellory-Id". Names holding bytes that
// are not allowed in a header name are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The region and organisation of a session's identity token ("" when it names none).
std::string Region(const token::IdentityToken& token);
std::string Org(const token::IdentityToken& token);

// The default allow-list, fetched from the platform API until it answers or ctx ends. On
// failure the errors hold the first failure and, last, the context's error.
struct AllowHosts {
  std::vector<std::string> hosts;
  vantry::Errors errors;
};
AllowHosts GetDefaultAllowHosts(const base::Context& ctx, const base::HttpClientOptions& tls, std::string_view api_url,
                                const Options& opts = {});
base::Result<std::vector<std::string>> GetDefaultAllowHostsReq(const base::Context& ctx, std::string_view api_url,
                                                               const base::HttpClient& client);

inline constexpr std::string_view kDefaultAllowHostsPath = "/.well-known/pellory/default-allow-hosts.json";

// The token time checks, each a sentinel found through the chain.
const base::Error& ErrTokenExpired();           // "token is expired"
const base::Error& ErrTokenUsedBeforeIssued();  // "token used before issued"
const base::Error& ErrTokenNotValidYet();       // "token is not valid yet"

// Parses the token's registered claims without checking its signature and checks its times
// with the leeway: expiry, issued-at and not-before. Audience and issuer are not checked.
base::Status ValidateTokenWithLeeway(std::string_view token, base::Duration leeway, base::Clock* clock = nullptr);

// The token file (xdg::TokenFile): its identity token and the trimmed text. Run as root, the
// file must be a trusted one (base::CheckTrustedFile).
base::Result<std::pair<token::IdentityToken, std::string>> ReadTokenFromFile(const base::Context& ctx,
                                                                             base::Clock* clock = nullptr);

// The user or application a token stands for: the first "@usertoken:name=" or
// "@apptoken:name=" claim.
std::string Principal(const token::IdentityToken& token);

// Deletes the keychain token of the account; a missing one is not an error. The token file is
// never deleted here.
base::Status RemoveToken(std::string_view api_url, std::string_view account);

}  // namespace corvane::config
