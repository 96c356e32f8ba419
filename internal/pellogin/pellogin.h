// Logging in to the platform for the agent's programs. For the menu-bar client: the login
// library's options made from the client's settings, token issuers that retry with a growing
// pause, one reported login, the reissue of a token for another region. For the daemon: the
// installation token of the registration service exchanged for a platform token, retried until
// it works. For both: the client-certificate criteria of the settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "internal/initializer/binder.h"
#include "internal/ipc/messages.h"
#include "keygrove/keygrove.h"
#include "ostrel/pkgs/authlib/periodic_token_manager.h"
#include "ostrel/pkgs/token/identity_token.h"
#include "pellib/login/login.h"

namespace corvane::pellogin {

using CertFilterCriteria = ipc::CertFilterCriteria;
using TokenIssuer = authlib::TokenIssuerFunc;

inline constexpr const char* kClientName = "corvane";
inline constexpr const char* kClientType = "Corvane";

// What a login needs beyond the API and organisation.
struct LoginInputs {
  std::string source_name;       // mutual-TLS source name
  std::string source_namespace;  // mutual-TLS source namespace
  std::string user;              // the user's numeric id: the keychain account of the token
  std::string ca_text;           // PEM of extra trusted CAs
  std::string cert_path;         // client certificate PEM file
  std::string key_path;          // its key
  std::string key_pass;          // the key's pass phrase; never logged
  uint16_t min_tls_version = 0;  // 0x0304 for TLS 1.3
  std::optional<keygrove::TLSCertificate> keychain_cert;  // from a certificate store
};

// (retry, without validity, region) -> issuer.
using IssuerMaker = std::function<TokenIssuer(bool retry, bool without_validity, std::string region)>;

struct TokenIssuerResult {
  IssuerMaker maker;
  bool web_only = false;  // no client certificate was found: logins go through the browser
};

// What issuers use of the world; tests replace it.
struct Environment {
  std::function<base::Result<login::KeyringToken>(const base::Context&, std::string_view api, std::string_view ns,
                                                  const std::vector<login::Option>&)>
      auth;                        // login::Auth when empty
  base::Clock* clock = nullptr;    // the system clock when null
  std::function<int64_t()> jitter_ms;  // 0..1499, drawn once per issuer call; random when empty
};

base::Result<TokenIssuerResult> CreateTokenIssuer(const std::string& machine_id, bool allow_web, bool overwrite,
                                                  bool allow_stdin, const std::string& api_url, const std::string& org,
                                                  const LoginInputs& in, Environment env = {});

// The pauses of an issuer with retry: 500 ms, then each step longer by `step` up to 15 s; the
// step that passes 15 s gives 15 s + step, which then holds.
base::Duration NextPause(base::Duration pause, base::Duration step);

struct LoginResult {
  std::string token;
  token::IdentityToken parsed;
};

// Calls the issuer once and reports it: on `terminal` in colour when given, else in the log.
base::Result<LoginResult> DoLogin(const base::Context& ctx, const std::string& api_url, const std::string& org,
                                  const std::string& user, const TokenIssuer& issuer, base::Duration validity,
                                  std::ostream* terminal);

struct ReissueInputs {
  std::string machine_id;
  std::string api_url;
  std::string org;
  uint16_t min_tls_version = 0;
  std::string user;
  std::string ca_text;
  bool transient = false;
  std::string region;
};
base::Result<LoginResult> ReissueToken(const base::Context& ctx, const ReissueInputs& in, const std::string& token);

// "/orgs/<org>/employees", or "" without an organisation.
std::string Namespace(const std::string& org);

// ---- the daemon's login

inline constexpr std::string_view kQvtTokenName = "QVT-Light-Discovery";

// The client-certificate settings: a list from the configuration file, and four single values
// that are also flags of the agent command.
struct ClientCertsConfig {
  std::vector<CertFilterCriteria> client_certs;    // "client-certs"
  std::string client_cert_auth_key_id;              // "client-cert-auth-key-id"
  std::string client_cert_common_name;              // "client-cert-common-name"
  std::string client_cert_subject_common_name;      // "client-cert-subject-common-name"
  std::string client_cert_template_id;              // "client-cert-template-id"
};

// The filters from the settings: one built from the single values (when any is set) first,
// then the file's list. Every authority key identifier must be hexadecimal.
base::Result<std::vector<CertFilterCriteria>> GetClientCertsCriteria(
    const initializer::Binder& settings = initializer::Settings());

struct LoginOptions {
  // Waits between tries; the system clock when null.
  base::Clock* clock = nullptr;
  // The random part of the retry step, 0 to 1499 ms; drawn once per call.
  std::function<std::chrono::milliseconds()> jitter;
};

// The login option that gives the login's HTTP client the trust, client certificate and
// minimum TLS version of the daemon's settings.
login::Option OptionTLSSettings(const base::HttpClientOptions& tls);

// Logs in with the installation JWT through the registration-token login, retrying until a
// token comes back or ctx ends (then the last login error is returned). An empty organisation
// means no namespace.
base::Result<std::pair<token::IdentityToken, std::string>> LoginWithQvtToken(
    const base::Context& ctx, std::string_view machine_id, std::string_view api_url, std::string_view organization,
    const base::HttpClientOptions& tls, std::string_view source_name, std::string_view source_namespace,
    std::string_view jwt, base::Duration validity, std::string_view region, const LoginOptions& opts = {});

// The retry delays of the daemon's login: the same growth as NextPause.
inline base::Duration NextQvtLoginDelay(base::Duration delay, base::Duration step) { return NextPause(delay, step); }

}  // namespace corvane::pellogin
