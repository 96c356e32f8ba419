// The daemon's own login: the installation token of the registration service exchanged for a
// platform token, retried until it works; and the client-certificate selection settings that
// the daemon hands to the menu-bar client for its mutual-TLS login.
#pragma once

#include <chrono>
#include <functional>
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
#include "ostrel/pkgs/token/identity_token.h"
#include "pellib/login/login.h"

namespace corvane::pellogin {

inline constexpr std::string_view kClientName = "corvane";
inline constexpr std::string_view kClientType = "Corvane";
inline constexpr std::string_view kQvtTokenName = "QVT-Light-Discovery";

// How one client-certificate identity is picked; carried to the menu-bar client in the status
// configuration.
using CertFilterCriteria = ipc::CertFilterCriteria;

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

// The retry delays: the first is 500 ms; each later one adds the step until it would pass 15 s,
// from where it stays at 15 s plus the step.
base::Duration NextQvtLoginDelay(base::Duration delay, base::Duration step);

}  // namespace corvane::pellogin
