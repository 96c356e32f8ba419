// Trust evaluation of certificate chains: the machine's own trust settings, root sets built
// from PEM bundles, chain verification for a server name, and the facts of one certificate.
//
// Linux: the machine's trust settings are OpenSSL's default locations (/etc/ssl/certs and its
// bundle), which the SSL_CERT_FILE and SSL_CERT_DIR variables override as they do for every
// OpenSSL program on the machine.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::truststore {

using TimePoint = std::chrono::system_clock::time_point;

// A root certificate (DER) and, for a root being phased out, the last issue time it still
// vouches for.
struct Root {
  std::string der;
  std::optional<TimePoint> distrust_after;
};

// A set of trusted roots, shared by many verifications at once.
class Roots {
 public:
  // Every certificate of the PEM text; blocks that do not parse are skipped.
  static std::shared_ptr<const Roots> FromPEM(std::string_view pem);
  // The given roots; those that do not parse are skipped.
  static std::shared_ptr<const Roots> FromRoots(const std::vector<Root>& roots);
  // OpenSSL's default locations.
  static base::Result<std::shared_ptr<const Roots>> SystemDefault();

  ~Roots();
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;

  // Certificates held (the default locations, read lazily, count as 0).
  std::size_t Size() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }
  explicit Roots(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The machine's trust settings, made once.
base::Result<std::shared_ptr<const Roots>> System();
// Replaces what System() gives; nullptr goes back to the machine's.
void SetSystemForTesting(std::shared_ptr<const Roots> roots);

// Verifies certs[0] for a TLS server with certs[1..] as intermediates against roots, at the
// current time. `name` is checked against the certificate unless it is empty or an IP
// address. Returns the verified chain in DER, leaf first and root last.
base::Result<std::vector<std::string>> Verify(const Roots& roots, std::string_view name,
                                              const std::vector<std::string>& certs_der);

// The DER bytes of every CERTIFICATE block of a PEM text, in order.
std::vector<std::string> CertificatesFromPEM(std::string_view pem);

// What the diagnostics show of one certificate.
struct Facts {
  std::string subject;     // RFC 2253 form
  std::string issuer;      // RFC 2253 form
  std::string subject_cn;  // first common name, "" when none
  std::string issuer_cn;
  std::string issuer_org;               // first organisation of the issuer
  std::vector<std::string> dns_names;   // subjectAltName DNS entries in order
  std::string serial;                   // decimal
  bool is_ca = false;                   // basic constraints say CA
  TimePoint not_before{};
  TimePoint not_after{};
  std::string sha256;  // 64 upper-case hexadecimal digits of the DER's SHA-256
};
base::Result<Facts> Describe(std::string_view der);

}  // namespace corvane::truststore
