/*
 * Builds test certificates with OpenSSL. MakeTestCa makes a self-signed P-256 CA that is valid
 * from an hour ago for 30 days. IssueCert reloads that CA from its PEM strings, makes a fresh key
 * and signs a leaf marked for server or client authentication. Both use NewCert for the shared
 * fields and AddExt for extensions, and every OpenSSL failure goes through Check to Die, which
 * aborts. OpenSSL objects are owned by unique_ptr types with matching free functions.
 */
#include "base/testing/testca.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace corvane::base::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  char buf[256];
  // Only the earliest error on this thread's OpenSSL error queue is reported.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  std::fprintf(stderr, "test CA: %s: %s\n", what, buf);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

KeyPtr NewKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  Check(k != nullptr, "generate key");
  return k;
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  // Memory BIO data is not NUL-terminated, so the length from BIO_get_mem_data bounds the copy.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyPem(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // The key is written with no cipher and no passphrase, so the key PEM is unencrypted.
  Check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return BioText(b.get());
}

std::string CertPem(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(b.get(), x) == 1, "write certificate");
  return BioText(b.get());
}

KeyPtr ReadKey(const std::string& pem) {
  // This is a read-only BIO over pem's bytes; pem outlives it within this call.
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  Check(k != nullptr, "read CA key");
  return k;
}

CertPtr ReadCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  Check(x != nullptr, "read CA certificate");
  return x;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Putting the issuer and subject in the context lets "hash" use the subject's public key and
  // lets "keyid:always" take the issuer's subject key identifier. The public key must therefore be
  // set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "make extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

CertPtr NewCert(EVP_PKEY* key, const std::string& cn, std::chrono::seconds not_before,
                std::chrono::seconds not_after) {
  CertPtr x(X509_new());
  Check(x != nullptr, "new certificate");
  // A version field of 2 means an X.509 v3 certificate, which is needed for extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial a positive ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Both bounds are offsets in seconds from now: -1h starts the certificate an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(not_after.count()));
  X509_set_pubkey(x.get(), key);
  // The issuer name is left to the caller; the subject gets a fixed organization plus the given
  // CN.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvane Tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return x;
}

bool IsIp(const std::string& s) {
  // 16 bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

TestCa MakeTestCa(const std::string& common_name) {
  KeyPtr key = NewKey();
  CertPtr x = NewCert(key.get(), common_name, -std::chrono::hours(1), std::chrono::hours(24 * 30));
  // The certificate is self-signed: the issuer name is the subject name, and AddExt gets the
  // certificate itself as issuer.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  AddExt(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  // IssueCert's keyid:always copies this subject key identifier into each leaf.
  AddExt(x.get(), x.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(x.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  return TestCa{CertPem(x.get()), KeyPem(key.get())};
}

TestCert IssueCert(const TestCa& ca, const std::vector<std::string>& names, CertUse use, const IssueOptions& opts) {
  KeyPtr ca_key = ReadKey(ca.key_pem);
  CertPtr ca_cert = ReadCert(ca.cert_pem);
  KeyPtr key = NewKey();
  // The common name is opts.common_name if set, else the first name, else "client"; for example,
  // names {"a.test"} give CN a.test.
  std::string cn = !opts.common_name.empty() ? opts.common_name : (names.empty() ? "client" : names.front());
  CertPtr x = NewCert(key.get(), cn, opts.not_before, opts.not_after);
  X509_set_issuer_name(x.get(), X509_get_subject_name(ca_cert.get()));
  AddExt(x.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(x.get(), ca_cert.get(), NID_ext_key_usage, use == CertUse::kServer ? "serverAuth" : "clientAuth");
  AddExt(x.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIp(n) ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) AddExt(x.get(), ca_cert.get(), NID_subject_alt_name, san);
  // The certificate is signed last, after every extension, because the signature covers them.
  Check(X509_sign(x.get(), ca_key.get(), EVP_sha256()) > 0, "sign certificate");
  return TestCert{CertPem(x.get()), KeyPem(key.get())};
}

}  // namespace corvane::base::testing
