/*
 * Runs the daemon's login: the installation JWT is exchanged for a platform user token. The login
 * library's Auth is called with a fixed option set until it returns a token or the context ends.
 * Between attempts it sleeps on a clock, and the delay grows through NextQvtLoginDelay.
 * OptionTLSSettings turns the daemon's HTTP client options into a login option, keeping the shared
 * minimum-TLS pointer live.
 */
#include <random>

#include "internal/logging/log.h"
#include "internal/pellogin/pellogin.h"
#include "ostrel/pkgs/token/identity_token.h"

namespace corvane::pellogin {
namespace {

using namespace std::chrono_literals;

// The first retry delay. Later delays add kStepBase plus one jitter value per call.
constexpr base::Duration kFirstDelay = 500ms;
constexpr base::Duration kStepBase = 1500ms;

// The result is uniform in 0..1499 ms inclusive. Each thread seeds its own generator once.
std::chrono::milliseconds DrawJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, 1499)(rng));
}

}  // namespace

login::Option OptionTLSSettings(const base::HttpClientOptions& tls) {
  login::TLSConfig cfg;
  cfg.ca_pem = tls.ca_pem;
  cfg.ca_file = tls.ca_file;
  cfg.system_roots = tls.system_roots;
  cfg.client_cert_pem = tls.client_cert_pem;
  cfg.client_key_pem = tls.client_key_pem;
  // The shared minimum too: a minimum the daemon lowers later (to the gateway's version) holds
  // for the login's connections as for the daemon's other clients.
  return [apply = login::OptionTLSConfig(std::move(cfg)), min = tls.min_tls_version,
          shared = tls.shared_min_tls_version](login::Config& c) {
    // Applies the TLS config first, then overrides the minimum versions. Otherwise the TLS
    // config's own minimum would take effect.
    apply(c);
    c.http.min_tls_version = min;
    c.http.shared_min_tls_version = shared;
  };
}


base::Result<std::pair<token::IdentityToken, std::string>> LoginWithQvtToken(
    const base::Context& ctx, std::string_view machine_id, std::string_view api_url, std::string_view organization,
    const base::HttpClientOptions& tls, std::string_view source_name, std::string_view source_namespace,
    std::string_view jwt, base::Duration validity, std::string_view region, const LoginOptions& opts) {
  const std::vector<login::Option> options = {
      login::OptionClientName(std::string(kClientName)),
      login::OptionPeformAuthIfNeeded(true),
      login::OptionQvtAuth(true, true, std::string(source_name), std::string(source_namespace)),
      login::OptionClientType(std::string(kClientType)),
      login::OptionMachineID(std::string(machine_id)),
      login::OptionUser("bearer"),
      login::OptionPassword(std::string(jwt)),
      OptionTLSSettings(tls),
      login::OptionTokenName(std::string(kQvtTokenName)),
      login::OptionTransient(true),
      login::OptionValidity(validity),
      login::OptionRegion(std::string(region)),
  };
  // An empty organisation gives an empty namespace. "acme" gives "/orgs/acme/employees".
  const std::string ns = organization.empty() ? "" : fmt::format("/orgs/{}/employees", organization);
  base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  // The step is fixed for the whole call. For example, a jitter of 250 ms gives 1750 ms, so the
  // delays go 500, 2250, 4000, 5750 ms.
  const base::Duration step = kStepBase + (opts.jitter ? opts.jitter() : DrawJitter());
  base::Duration delay = kFirstDelay;
  const auto start = clock.Now();

  int failures = 0;
  // Only a placeholder. The loop assigns it before it is read.
  base::Result<login::KeyringToken> got = base::Fail("no attempt made");
  for (;;) {
    // There is no limit on attempts. Only a successful Auth or an ended context leaves the loop.
    got = login::Auth(ctx, api_url, ns, options);
    if (got) break;
    // The caller learns why the login failed, not that it stopped waiting.
    if (!base::Sleep(ctx, delay, clock)) return base::Fail(got.error());
    // The sleep comes before the log line, so a failure cut short by cancellation is never logged.
    // The first logged failure is a warning and later ones are debug.
    logging::Default().Log(failures == 0 ? logging::Level::kWarn : logging::Level::kDebug, "Unable to authenticate. Retrying...",
                 {got.error()});
    ++failures;
    delay = NextQvtLoginDelay(delay, step);
  }
  // The success line is logged only after at least one retry. A first-try success stays quiet.
  if (failures > 0) {
    logging::Info("Successfully authenticated",
                  {{"elapsed-time", std::chrono::duration_cast<base::Duration>(clock.Now() - start)}});
  }
  // The claims are parsed without checking the signature. The parsed claims and the raw text are
  // returned together.
  auto parsed = token::ParseUnverified(got->raw);
  if (!parsed) return base::Fail(base::Errorf("unable to parse identity token: {}", parsed.error()));
  return std::make_pair(std::move(*parsed), std::move(got->raw));
}

}  // namespace corvane::pellogin
