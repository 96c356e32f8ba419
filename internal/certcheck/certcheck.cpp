/*
 * Checks that service URLs can be reached over TLS and that their certificates pass. ParseURL
 * takes host and port from a URL, with 443 as the default port, and ValidateTLSConnection dials
 * with a time limit and may run a check over the peer's DER certificates. The public functions
 * pick trust and version settings around it: system roots plus extra CAs, pinned versions and a
 * fixed server name for the signing check, or an issuer check for tunneling. ValidateAllURLs runs
 * four such checks at once, each writing its own field of AllResults.
 */
#include "internal/certcheck/certcheck.h"

#include <openssl/x509.h>
#include <uriparser/Uri.h>

#include <cctype>
#include <memory>

#include "base/net.h"
#include "base/task.h"
#include "internal/logging/log.h"
#include "keygrove/keygrove.h"

namespace corvane::certcheck {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

base::Result<HostPort> ParseURL(std::string_view url) {
  std::string text(url);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::Fail("invalid control character in URL");
  }
  UriUriA uri;
  const char* err_pos = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &err_pos) != URI_SUCCESS) {
    return base::Fail(fmt::format("invalid URL at offset {}", err_pos ? err_pos - text.c_str() : 0));
  }
  HostPort hp;
  if (uri.hostText.first) hp.host.assign(uri.hostText.first, uri.hostText.afterLast);
  if (uri.portText.first) hp.port.assign(uri.portText.first, uri.portText.afterLast);
  uriFreeUriMembersA(&uri);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
  if (hp.port.empty()) hp.port = "443";
  return hp;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// d2i_X509 returns null on malformed DER; the pointer frees the certificate with X509_free.
X509Ptr ParseDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// A distinguished name as RFC 2253 text, most significant part last ("CN=x,O=y").
std::string NameText(const X509_NAME* name) {
  // Returns "" when the memory BIO cannot be made.
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

// Collects every entry of the given nid in order, as UTF-8; an entry that fails to convert is left
// out.
std::vector<std::string> NameEntries(const X509_NAME* name, int nid) {
  std::vector<std::string> out;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

// Only the leaf certificate, peer_der[0], is checked, and an empty allowed list passes. Each
// allowed value is trimmed, lower-cased and searched for as a substring of the issuer's
// organisations and last CN; for example " Acme " matches an organisation "ACME Corp". Blank
// values are skipped.
base::Status CheckIssuer(const std::vector<std::string>& peer_der, const std::vector<std::string>& allowed) {
  if (peer_der.empty()) return base::Fail("tls connection returned no peer certificates");
  if (allowed.empty()) {
    logging::Debug("Skipping verify connection check as no allowed issuers are set");
    return base::Ok();
  }
  X509Ptr leaf = ParseDer(peer_der[0]);
  if (!leaf) return base::Fail("unable to parse the peer certificate");
  const X509_NAME* issuer = X509_get_issuer_name(leaf.get());
  std::vector<std::string> orgs;
  for (auto& o : NameEntries(issuer, NID_organizationName)) orgs.push_back(Lower(o));
  // The issuer's common name is its last CN entry, as certificate parsers report it.
  auto cns = NameEntries(issuer, NID_commonName);
  const std::string cn = cns.empty() ? "" : Lower(cns.back());
  for (const auto& a : allowed) {
    const std::string want = Lower(Trim(a));
    if (want.empty()) continue;
    for (const auto& o : orgs) {
      if (o.find(want) != std::string::npos) return base::Ok();
    }
    if (cn.find(want) != std::string::npos) return base::Ok();
  }
  return base::Fail(fmt::format("unexpected TLS certificate issuer: subject={} issuer={}",
                                NameText(X509_get_subject_name(leaf.get())), NameText(issuer)));
}

// The maximum version is TLS 1.3, or min_version when that is higher.
base::TlsOptions SystemTrust(uint16_t min_version, const Options& opts) {
  base::TlsOptions o;
  o.system_roots = true;
  o.ca_pem = opts.extra_ca_pem;
  o.min_version = min_version;
  o.max_version = std::max<uint16_t>(min_version, base::kTls13);
  return o;
}

}  // namespace

// Keeps only CERTIFICATE blocks without headers that parse as X.509, each re-encoded without
// headers; fails when not one block is left.
base::Result<std::string> UsableCertificates(std::string_view pem) {
  std::string out;
  std::string_view rest = pem;
  while (auto block = keygrove::DecodePEM(rest)) {
    rest = block->second;
    if (block->first.type != "CERTIFICATE" || !block->first.headers.empty()) continue;
    if (!ParseDer(block->first.bytes)) continue;
    keygrove::PEMBlock clean{"CERTIFICATE", {}, block->first.bytes};
    out += keygrove::EncodePEM(clean);
  }
  if (out.empty()) return base::Fail("unable to add cert to pool");
  return out;
}

base::Status ValidateTLSConnection(const base::Context& ctx, std::string_view url, const base::TlsOptions& tls,
                                   const LeafCheck& check, const Options& opts) {
  auto hp = ParseURL(url);
  if (!hp) return base::Fail(base::Errorf("unable to parse url '{}': {}", url, hp.error()));
  auto config = base::TlsConfig::NewClient(tls);
  if (!config) return base::Fail(base::Errorf("unable to TLS dial to {}: {}", url, config.error()));
  // Cancelling on exit ends the timeout context on every return path.
  auto [dctx, cancel] = base::WithTimeout(ctx, opts.dial_limit);
  base::CancelOnExit guard(cancel);
  auto conn = base::DialTls(dctx, base::JoinHostPort(hp->host, hp->port), *config);
  if (!conn) {
    // A failure to verify against a known authority gets its own message; every other dial failure
    // is reported as a dial error.
    const auto* verify = base::As<base::TlsVerifyFailure>(conn.error());
    if (verify && verify->unknown_authority) {
      return base::Fail(base::Errorf("unable to validate tls connection for url '{}': {}", url, conn.error()));
    }
    return base::Fail(base::Errorf("unable to TLS dial to {}: {}", url, conn.error()));
  }
  base::Status result = base::Ok();
  if (check) {
    if (auto st = check((*conn)->PeerCertificatesDer()); !st) {
      result = base::Fail(base::Errorf("unable to TLS dial to {}: {}", url, st.error()));
    }
  }
  (*conn)->Close();
  return result;
}

base::Status ValidateCert(const base::Context& ctx, std::string_view url, uint16_t min_version, const Options& opts) {
  return ValidateTLSConnection(ctx, url, SystemTrust(min_version, opts), {}, opts);
}

// Without step_down, or below TLS 1.2, only the given version is tried. Otherwise each version
// value from the given one down to TLS 1.2 is tried, highest first.
std::vector<uint16_t> TLSVersionsDownTo(uint16_t version, bool step_down) {
  if (!step_down || version < base::kTls12) return {version};
  std::vector<uint16_t> out;
  for (uint16_t v = version; v >= base::kTls12; --v) out.push_back(v);
  return out;
}

std::pair<uint16_t, base::Status> ValidateSigningCert(const base::Context& ctx, std::string_view url,
                                                      const std::optional<std::string>& extra_cas, uint16_t version,
                                                      bool step_down, const Options& opts) {
  base::TlsOptions tls = SystemTrust(version, opts);
  if (extra_cas) {
    auto usable = UsableCertificates(*extra_cas);
    if (!usable) return {version, base::Fail(usable.error())};
    tls.ca_pem += *usable;
  }
  // The certificate is verified for signing_check_host, not for the URL's host.
  tls.server_name = opts.signing_check_host;
  std::optional<base::Error> last;
  // Each try pins one version (min equals max); the first success returns that version. When every
  // try fails, the requested version and the last failure are returned; last is set, since the
  // list is never empty.
  for (uint16_t v : TLSVersionsDownTo(version, step_down)) {
    tls.min_version = v;
    tls.max_version = v;
    auto st = ValidateTLSConnection(ctx, url, tls, {}, opts);
    if (st) return {v, base::Ok()};
    last = st.error();
  }
  return {version, base::Fail(base::Errorf("unable to validate signing certificate using {} or lower: {}",
                                           base::TlsVersionName(version), *last))};
}

base::Status ValidateTunneling(const base::Context& ctx, std::string_view url,
                               const std::vector<std::string>& allowed_issuers, uint16_t min_version,
                               const Options& opts) {
  return ValidateTLSConnection(
      ctx, url, SystemTrust(min_version, opts),
      [&](const std::vector<std::string>& der) { return CheckIssuer(der, allowed_issuers); }, opts);
}

AllResults ValidateAllURLs(const base::Context& ctx, std::string_view api_url, std::string_view gateway_url,
                           bool tunnel_enabled, std::string_view gateway_cas,
                           const std::vector<std::string>& allowed_issuers, uint16_t version, const Options& opts) {
  // The tasks capture r and the arguments by reference, which stay valid because every task is
  // joined before r is returned; each task writes only its own field. Signing and tunnel keep
  // their default values when their task skips the check.
  AllResults r;
  std::vector<base::Task> tasks;
  tasks.push_back(base::Task::Start([&] {
    r.api = api_url.empty() ? base::Fail("no service api") : ValidateCert(ctx, api_url, version, opts);
  }, 0, "certcheck-api"));
  tasks.push_back(base::Task::Start([&] {
    r.gateway = gateway_url.empty() ? base::Fail("no proxy endpoint") : ValidateCert(ctx, gateway_url, version, opts);
  }, 0, "certcheck-gw"));
  tasks.push_back(base::Task::Start([&] {
    if (!gateway_url.empty()) r.signing = ValidateSigningCert(ctx, gateway_url, std::nullopt, version, false, opts).second;
  }, 0, "certcheck-sign"));
  tasks.push_back(base::Task::Start([&] {
    if (tunnel_enabled && !gateway_cas.empty() && !gateway_url.empty()) {
      r.tunnel = ValidateTunneling(ctx, gateway_url, allowed_issuers, version, opts);
    }
  }, 0, "certcheck-tun"));
  for (auto& t : tasks) t.Join();
  return r;
}

}  // namespace corvane::certcheck
