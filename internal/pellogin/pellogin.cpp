/*
 * Builds platform logins for the menu-bar client. CreateTokenIssuer turns the settings into a list
 * of login options. Whether a client certificate exists decides between mutual TLS and web login.
 * It returns a maker that binds retry, validity and region into a TokenIssuer, which calls Auth
 * and can retry with growing pauses. DoLogin runs one issuer call, parses the token's claims and
 * reports the result. ReissueToken asks for an existing token again under new options such as a
 * region.
 */
#include "internal/pellogin/pellogin.h"

#include <random>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/duration.h"
#include "base/timetext.h"
#include "internal/logging/log.h"
#include "ostrel/pkgs/claims/claims.h"

namespace corvane::pellogin {
namespace {

// Each retrying issuer starts its pauses at 500 ms. NextPause adds the step until the pause
// reaches 15 s.
constexpr base::Duration kFirstPause = std::chrono::milliseconds(500);
constexpr base::Duration kPauseCap = std::chrono::seconds(15);

// ANSI colour codes, used only when DoLogin writes to a terminal stream.
constexpr const char* kBlue = "\033[34m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kReset = "\033[0m";

// Walks the PEM blocks one by one and stops at the first CERTIFICATE block. The loop ends when
// DecodePEM finds no further block, so text with no PEM at all gives false.
bool HasCertificate(std::string_view pem) {
  while (auto b = keygrove::DecodePEM(pem)) {
    if (b->first.type == "CERTIFICATE") return true;
    pem = b->second;
  }
  return false;
}

// Stops retries when the context has ended, or when the login error itself is a cancellation.
bool Cancelled(const base::Context& ctx, const base::Error& e) {
  return ctx.Done() || base::Is(e, base::ErrCanceled());
}

// 0..1499, the same range that Environment.jitter_ms documents.
int64_t RandomJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return int64_t(rng() % 1500);
}

}  // namespace

std::string Namespace(const std::string& org) { return org.empty() ? "" : fmt::format("/orgs/{}/employees", org); }

// A pause at or above the cap never changes. Otherwise the step is added. A sum past 15 s becomes
// 15 s + step, for example 14.5 s + 2 s gives 17 s. A sum of exactly 15 s stays at 15 s.
base::Duration NextPause(base::Duration pause, base::Duration step) {
  if (pause >= kPauseCap) return pause;
  pause += step;
  if (pause > kPauseCap) pause = kPauseCap + step;
  return pause;
}

// Reading the certificate is the only failure point. Everything else is gathered into options that
// each issuer call copies.
base::Result<TokenIssuerResult> CreateTokenIssuer(const std::string& machine_id, bool allow_web, bool overwrite,
                                                  bool allow_stdin, const std::string& api_url, const std::string& org,
                                                  const LoginInputs& in, Environment env) {
  std::vector<login::Option> opts = {
      login::OptionClientName(kClientName),  login::OptionPeformAuthIfNeeded(true),
      login::OptionClientType(kClientType),  login::OptionMachineID(machine_id),
      login::OptionOverwriteToken(overwrite), login::OptionNoStandardInput(!allow_stdin),
  };
  // Web login is offered only when allowed. With no certificate and no web login, Auth has no way
  // to authenticate.
  if (allow_web) opts.push_back(login::OptionWebAuth(true, true));
  if (!in.user.empty()) opts.push_back(login::OptionUser(in.user));

  login::TLSConfig tls;
  tls.min_version = in.min_tls_version;
  tls.system_roots = true;
  // Text without a certificate adds nothing.
  if (HasCertificate(in.ca_text)) tls.ca_pem = in.ca_text;

  // A certificate file pair takes precedence over a certificate from a store. Both paths must be
  // given for the files to be read.
  std::optional<keygrove::TLSCertificate> cert;
  if (!in.cert_path.empty() && !in.key_path.empty()) {
    auto pair = keygrove::ReadCertificatePEM(in.cert_path, in.key_path, in.key_pass);
    if (!pair) return base::Fail(base::Errorf("unable to read certificate: {}", pair.error()));
    auto tc = keygrove::ToTLSCertificate(pair->first, pair->second);
    if (!tc) return base::Fail(base::Errorf("unable to convert to tls.Certificate: {}", tc.error()));
    cert = std::move(*tc);
  } else if (in.keychain_cert) {
    cert = in.keychain_cert;
  }

  TokenIssuerResult out;
  // web_only is set from the certificate alone, whether or not web login is allowed.
  out.web_only = !cert.has_value();
  // The TLS config, with its CA, minimum version and client key, is added only for mutual TLS. A
  // web login gets none of it, not even the minimum version. The token is named after the leaf's
  // common name.
  if (cert) {
    tls.client_cert_pem = cert->CertificatePEM();
    tls.client_key = cert->key;
    opts.push_back(login::OptionTargetMTLSAuth(true, true, in.source_name, in.source_namespace));
    opts.push_back(login::OptionTLSConfig(tls));
    opts.push_back(login::OptionTokenName(keygrove::CommonName(cert->leaf)));
    opts.push_back(login::OptionTransient(true));
  }

  const std::string ns = Namespace(org);
  // Defaults are filled in here, so the maker's captured copy always has an auth function and a
  // jitter source.
  if (!env.auth) env.auth = login::Auth;
  if (!env.jitter_ms) env.jitter_ms = RandomJitter;
  // The maker captures copies of the options, URL, namespace and environment. Each issuer it
  // returns is independent of the caller's objects.
  out.maker = [opts, api_url, ns, env](bool retry, bool without_validity, std::string region) -> TokenIssuer {
    return [=](const base::Context& ctx, base::Duration validity) -> base::Result<std::string> {
      base::Clock& clock = env.clock ? *env.clock : base::SystemClock();
      const auto start = clock.Now();
      // The jitter is drawn once per issuer call. For example, 500 gives a 2 s step, so the pauses
      // are 500, 2500 and 4500 ms.
      const base::Duration step = std::chrono::milliseconds(1500 + env.jitter_ms());
      // The options are copied per call, so the region and validity added below do not pile up in
      // the shared list.
      std::vector<login::Option> call = opts;
      call.push_back(login::OptionRegion(region));
      // Without validity, no validity option is sent, so the login library's default applies.
      if (!without_validity) call.push_back(login::OptionValidity(validity));
      base::Duration pause = kFirstPause;
      int retries = 0;
      base::Result<login::KeyringToken> got = env.auth(ctx, api_url, ns, call);
      // Without retry, the first result is the answer. A cancelled context or a cancellation error
      // also ends the loop, without a pause.
      while (!got && retry && !Cancelled(ctx, got.error())) {
        // A cancelled pause returns the last login error, not a cancellation error.
        if (!base::Sleep(ctx, pause, clock)) return base::Fail(got.error());
        if (retries == 0) {
          logging::Warn("Unable to authenticate. Retrying...", {got.error()});
        } else {
          logging::Debug("Unable to authenticate. Retrying...", {got.error()});
        }
        pause = NextPause(pause, step);
        ++retries;
        got = env.auth(ctx, api_url, ns, call);
      }
      // Reached when retry is off, on cancellation, or not at all when a later attempt succeeds.
      if (!got) return base::Fail(got.error());
      if (retries > 0) {
        logging::Info("Successfully authenticated",
                      {{"elapsed-time", std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start)}});
      }
      return got->raw;
    };
  };
  return out;
}

base::Result<LoginResult> DoLogin(const base::Context& ctx, const std::string& api_url, const std::string& org,
                                  const std::string& user, const TokenIssuer& issuer, base::Duration validity,
                                  std::ostream* terminal) {
  // With a terminal, progress goes there in colour and nothing is logged. Without one, only log
  // lines are written.
  if (terminal) {
    *terminal << kBlue << fmt::format("Authenticating to {} ({}) for user {}...", api_url, org, user) << kReset << "\n"
              << std::flush;
  } else {
    logging::Info("Authenticating to", {{"api", api_url}, {"org", org}, {"user", user}});
  }
  auto raw = issuer(ctx, validity);
  if (!raw) return base::Fail(base::Errorf("unable to auth: {}", raw.error()));
  auto parsed = token::ParseUnverified(*raw);
  if (!parsed) return base::Fail(base::Errorf("unable to parse identity token: {}", parsed.error()));
  // Claims that cannot be mapped fail the login. The error lists the claims separated by spaces.
  auto m = claims::ToMap(parsed->identity);
  if (!m) {
    std::string list;
    for (const auto& c : parsed->identity) list += (list.empty() ? "" : " ") + c;
    return base::Fail(base::Errorf("unable to map claims: [{}]: {}", list, m.error()));
  }
  std::string name;
  // The first value of @usertoken:name. A token without one reports an empty name, as in
  // "Authenticated ()".
  if (auto it = m->find("@usertoken:name"); it != m->end() && !it->second.empty()) name = it->second.front();
  if (terminal) {
    *terminal << kGreen << fmt::format("Authenticated ({})", name) << kReset << "\n" << std::flush;
  } else {
    // A token without an expiry logs an empty expiry and a zero time until expiry.
    auto exp = parsed->GetExpirationTime();
    const auto now = std::chrono::system_clock::now();
    logging::Info("Authenticated",
                  {{"user", name},
                   {"expiry", exp ? base::FormatRFC3339Local(*exp) : std::string()},
                   {"time-until-expiry",
                    std::chrono::duration_cast<std::chrono::nanoseconds>(exp ? *exp - now : base::Duration(0))}});
  }
  return LoginResult{std::move(*raw), std::move(*parsed)};
}

// Uses the same client name, type and TLS trust as CreateTokenIssuer. The only certificate added
// is a CA, and only when ca_text holds one.
base::Result<LoginResult> ReissueToken(const base::Context& ctx, const ReissueInputs& in, const std::string& token) {
  login::TLSConfig tls;
  tls.system_roots = true;
  if (HasCertificate(in.ca_text)) tls.ca_pem = in.ca_text;
  tls.min_version = in.min_tls_version;
  std::vector<login::Option> opts = {
      login::OptionClientName(kClientName), login::OptionClientType(kClientType),
      login::OptionMachineID(in.machine_id), login::OptionUser(in.user),
      login::OptionTransient(in.transient), login::OptionRegion(in.region),
      login::OptionTLSConfig(tls),
  };
  // The reissue goes to the organisation's employee namespace, or to none when org is empty.
  auto got = login::Reissue(ctx, in.api_url, Namespace(in.org), token, opts);
  if (!got) return base::Fail(base::Errorf("unable to reissue token: {}", got.error()));
  return LoginResult{std::move(got->raw), std::move(got->token)};
}


}  // namespace corvane::pellogin
