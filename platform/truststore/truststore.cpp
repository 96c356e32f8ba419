#include "platform/truststore/truststore.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/tls.h"
#include "base/timetext.h"

namespace corvane::truststore {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string ToDer(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

bool IsIpLiteral(std::string_view s) {
  std::string t(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

std::optional<TimePoint> AsnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string NameText(const X509_NAME* name) {
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return {};
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
  BIO_free(b);
  return out;
}

std::string FirstEntry(const X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

base::Error VerifyError(int code, std::string_view name) {
  base::TlsVerifyFailure f{code, false, false};
  std::string text;
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      f.unknown_authority = true;
      text = fmt::format("x509: certificate signed by unknown authority ({})", X509_verify_cert_error_string(code));
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      f.name_mismatch = true;
      text = fmt::format("x509: certificate is not valid for {}", name);
      break;
    default:
      text = fmt::format("x509: {}", X509_verify_cert_error_string(code));
  }
  return base::Error::WithPayload(std::move(text), f, {base::ErrTlsVerify()});
}

std::mutex g_system_mu;
std::shared_ptr<const Roots> g_system;
std::shared_ptr<const Roots> g_system_override;

}  // namespace

struct Roots::Impl {
  X509_STORE* store = nullptr;
  std::vector<std::pair<X509Ptr, TimePoint>> distrust;
  std::size_t count = 0;

  ~Impl() {
    if (store != nullptr) X509_STORE_free(store);
  }
};

Roots::Roots(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Roots::~Roots() = default;
std::size_t Roots::Size() const { return impl_->count; }

std::shared_ptr<const Roots> Roots::FromRoots(const std::vector<Root>& roots) {
  auto impl = std::make_unique<Impl>();
  impl->store = X509_STORE_new();
  for (const auto& r : roots) {
    X509Ptr x = ParseDer(r.der);
    if (!x || impl->store == nullptr) continue;
    if (X509_STORE_add_cert(impl->store, x.get()) != 1) continue;
    ++impl->count;
    if (r.distrust_after) impl->distrust.emplace_back(std::move(x), *r.distrust_after);
  }
  return std::make_shared<const Roots>(std::move(impl));
}

std::shared_ptr<const Roots> Roots::FromPEM(std::string_view pem) {
  std::vector<Root> roots;
  for (auto& der : CertificatesFromPEM(pem)) roots.push_back({std::move(der), std::nullopt});
  return FromRoots(roots);
}

base::Result<std::shared_ptr<const Roots>> Roots::SystemDefault() {
  auto impl = std::make_unique<Impl>();
  impl->store = X509_STORE_new();
  if (impl->store == nullptr || X509_STORE_set_default_paths(impl->store) != 1) {
    return base::Fail("unable to load the system trust store");
  }
  return std::make_shared<const Roots>(std::move(impl));
}

base::Result<std::shared_ptr<const Roots>> System() {
  std::lock_guard lock(g_system_mu);
  if (g_system_override) return g_system_override;
  if (!g_system) {
    auto r = Roots::SystemDefault();
    if (!r) return r;
    g_system = *r;
  }
  return g_system;
}

void SetSystemForTesting(std::shared_ptr<const Roots> roots) {
  std::lock_guard lock(g_system_mu);
  g_system_override = std::move(roots);
}

base::Result<std::vector<std::string>> Verify(const Roots& roots, std::string_view name,
                                              const std::vector<std::string>& certs_der) {
  if (certs_der.empty()) return base::Fail("x509: no certificate to verify");
  X509Ptr leaf = ParseDer(certs_der[0]);
  if (!leaf) return base::Fail("x509: malformed certificate");
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  auto cleanup = [&] {
    if (ctx != nullptr) X509_STORE_CTX_free(ctx);
    if (untrusted != nullptr) sk_X509_pop_free(untrusted, X509_free);
  };
  if (untrusted == nullptr || ctx == nullptr) {
    cleanup();
    return base::Fail("x509: out of memory");
  }
  for (std::size_t i = 1; i < certs_der.size(); ++i) {
    if (X509Ptr x = ParseDer(certs_der[i])) {
      if (sk_X509_push(untrusted, x.get()) > 0) x.release();
    }
  }
  if (X509_STORE_CTX_init(ctx, roots.impl().store, leaf.get(), untrusted) != 1) {
    cleanup();
    return base::Fail("x509: unable to set up verification");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (!name.empty() && !IsIpLiteral(name)) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, std::string(name).c_str(), 0);
  }
  if (X509_verify_cert(ctx) != 1) {
    int code = X509_STORE_CTX_get_error(ctx);
    cleanup();
    return base::Fail(VerifyError(code, name));
  }
  std::vector<std::string> chain;
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx);
  for (int i = 0; i < sk_X509_num(verified); ++i) chain.push_back(ToDer(sk_X509_value(verified, i)));
  // A root being phased out vouches only for certificates issued before its cut-off.
  X509* root = sk_X509_num(verified) > 0 ? sk_X509_value(verified, sk_X509_num(verified) - 1) : nullptr;
  for (const auto& [x, after] : roots.impl().distrust) {
    if (root == nullptr || X509_cmp(x.get(), root) != 0) continue;
    for (int i = 0; i < sk_X509_num(verified); ++i) {
      auto nb = AsnTime(X509_get0_notBefore(sk_X509_value(verified, i)));
      if (nb && *nb > after) {
        cleanup();
        return base::Fail(base::Errorf("certificate issued after distrust-after date \"{}\"", base::FormatRFC3339(after)));
      }
    }
  }
  cleanup();
  return chain;
}

std::vector<std::string> CertificatesFromPEM(std::string_view pem) {
  std::vector<std::string> out;
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (b == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(b, &name, &header, &data, &len) != 1) break;
    std::string_view type(name);
    if (type == "CERTIFICATE" || type == "TRUSTED CERTIFICATE" || type == "X509 CERTIFICATE") {
      std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
      // A trusted certificate carries its trust settings after the certificate itself.
      if (type == "TRUSTED CERTIFICATE") {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        der = x ? ToDer(x.get()) : std::string();
      }
      if (!der.empty()) out.push_back(std::move(der));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(b);
  return out;
}

base::Result<Facts> Describe(std::string_view der) {
  X509Ptr x = ParseDer(der);
  if (!x) return base::Fail("x509: malformed certificate");
  Facts f;
  const X509_NAME* subject = X509_get_subject_name(x.get());
  const X509_NAME* issuer = X509_get_issuer_name(x.get());
  f.subject = NameText(subject);
  f.issuer = NameText(issuer);
  f.subject_cn = FirstEntry(subject, NID_commonName);
  f.issuer_cn = FirstEntry(issuer, NID_commonName);
  f.issuer_org = FirstEntry(issuer, NID_organizationName);
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_STRING* s = g->d.dNSName;
      f.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
  }
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr)) {
    if (char* dec = BN_bn2dec(bn)) {
      f.serial = dec;
      OPENSSL_free(dec);
    }
    BN_free(bn);
  }
  f.is_ca = (X509_get_extension_flags(x.get()) & EXFLAG_CA) != 0;
  f.not_before = AsnTime(X509_get0_notBefore(x.get())).value_or(TimePoint{});
  f.not_after = AsnTime(X509_get0_notAfter(x.get())).value_or(TimePoint{});
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &md_len, EVP_sha256(), nullptr) == 1) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < md_len; ++i) {
      f.sha256 += kHex[md[i] >> 4];
      f.sha256 += kHex[md[i] & 0xF];
    }
  }
  return f;
}

}  // namespace corvane::truststore
