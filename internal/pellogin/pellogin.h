// The menu-bar client's side of logging in to the platform: the login library's options made
// from the client's settings, token issuers that retry with a growing pause, one reported
// login, the reissue of a token for another region, and the client-certificate criteria of
// the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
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

// The certificate filter criteria of the settings: one made of the single keys
// client-cert-auth-key-id, client-cert-common-name, client-cert-subject-common-name and
// client-cert-template-id when any is set, then the entries of the list client-certs.
base::Result<std::vector<CertFilterCriteria>> GetClientCertsCriteria(const initializer::Binder& settings);

}  // namespace corvane::pellogin
