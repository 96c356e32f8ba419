// Certificate checks by opening a TLS connection and closing it again: is the platform API's or
// the gateway's certificate trusted by the machine, does the certificate the gateway presents
// for the signing-check host chain to a trusted root (the gateway's signing CA is installed),
// and does the gateway's certificate come from an allowed issuer.
//
// "Trusted by the machine" is OpenSSL's default store (/etc/ssl/certs, or SSL_CERT_FILE and
// SSL_CERT_DIR when set).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tls.h"

namespace corvane::certcheck {

// The TLS server name of the signing check. The gateway presents a certificate minted by its
// signing CA for any name it intercepts; this one resolves nowhere, so the check never reaches
// a real site, and the loopback shim leaves flows that name it alone.
inline constexpr std::string_view kDefaultSigningCheckHost = "signing-check.corvane.invalid";

struct Options {
  std::string signing_check_host = std::string(kDefaultSigningCheckHost);
  // CA certificates (PEM) every check trusts beside the machine's roots: the agent's own CA
  // setting, for a platform or gateway with a private CA.
  std::string extra_ca_pem;
  // Limit of one dial and handshake.
  base::Duration dial_limit = std::chrono::seconds(15);
};

// The gateway's certificate at url verifies against the machine's roots (and opts.extra_ca_pem).
base::Status ValidateCert(const base::Context& ctx, std::string_view url, uint16_t min_version,
                          const Options& opts = {});

// The certificate presented for the signing-check host verifies against the machine's roots
// plus extra_cas (PEM). Tries `version` alone, or with step_down every version from it down to
// TLS 1.2. Gives the version that worked, or `version` with the error.
std::pair<uint16_t, base::Status> ValidateSigningCert(const base::Context& ctx, std::string_view url,
                                                      const std::optional<std::string>& extra_cas, uint16_t version,
                                                      bool step_down, const Options& opts = {});

// The gateway's leaf certificate verifies and its issuer's organisation or common name holds one
// of the allowed issuers (compared trimmed and lower-cased; an empty list accepts any issuer).
base::Status ValidateTunneling(const base::Context& ctx, std::string_view url,
                               const std::vector<std::string>& allowed_issuers, uint16_t min_version,
                               const Options& opts = {});

struct AllResults {
  base::Status api;
  base::Status gateway;
  base::Status signing;
  base::Status tunnel;
};

// The four checks at once, each in a task of its own.
AllResults ValidateAllURLs(const base::Context& ctx, std::string_view api_url, std::string_view gateway_url,
                           bool tunnel_enabled, std::string_view gateway_cas,
                           const std::vector<std::string>& allowed_issuers, uint16_t version,
                           const Options& opts = {});

// The dial the checks share. An extra check runs on the verified connection's leaf (DER).
using LeafCheck = std::function<base::Status(const std::vector<std::string>& peer_der)>;
base::Status ValidateTLSConnection(const base::Context& ctx, std::string_view url, const base::TlsOptions& tls,
                                   const LeafCheck& check = {}, const Options& opts = {});

// The versions the signing check tries, highest first.
std::vector<uint16_t> TLSVersionsDownTo(uint16_t version, bool step_down);

// The certificates of a PEM text that parse, as PEM again; an error when none does.
base::Result<std::string> UsableCertificates(std::string_view pem);

}  // namespace corvane::certcheck
