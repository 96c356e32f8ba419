/*
 * Decides how the client authenticates with a certificate. A certificate and key file pair, given
 * or found in the user config folder, is used when both files are there; only otherwise are the
 * identity stores searched. For each filter criterion in order, LoadCertificateByCommonName scans
 * the store's identities and takes the first certificate that IsCertMatch accepts. It then
 * requires an accessible private key and an RSA or EC public key, and returns the leaf's DER with
 * that key. NewUserStore chains a PKCS#11 store, when one opens, ahead of a file store under the
 * config folder.
 */
#include "clients/internal/login/login.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/logging/log.h"
#include "internal/xdg/xdg.h"

namespace corvane::clients::login {
namespace {

// Compares byte by byte after tolower; the cast to unsigned char keeps bytes above 127 from
// reaching tolower as negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only the first commonName entry is read; a null name, a missing CN or a failed UTF-8 conversion
// all give an empty string.
std::string NameCN(X509_NAME* name) {
  int idx = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (idx < 0) return "";
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), std::size_t(len));
  OPENSSL_free(utf8);
  return out;
}

// Two lower-case digits per byte: {0x0a, 0xff} gives "0aff".
std::string Hex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// The raw keyIdentifier bytes, not hex; empty when absent, so a certificate without one never
// equals a non-empty wanted ID.
std::string AuthorityKeyID(X509* cert) {
  const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(cert);
  return id ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)), std::size_t(ASN1_STRING_length(id)))
            : std::string();
}

// Accepts either letter case: "0A" and "0a" both give byte 10; an empty string gives an empty
// result.
base::Result<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return base::Fail("encoding/hex: odd length hex string");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(text[i]), lo = nib(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // hi is checked first, so when both characters of a pair are bad the message names the first
      // of them.
      return base::Fail(fmt::format("encoding/hex: invalid byte: U+{:04X}", hi < 0 ? text[i] : text[i + 1]));
    }
    out += char(hi * 16 + lo);
  }
  return out;
}

// The template OID of a certificate template information value: a SEQUENCE whose first
// element is the OID; later elements are not read.
base::Result<std::string> TemplateOID(const ASN1_OCTET_STRING* value) {
  const unsigned char* p = ASN1_STRING_get0_data(value);
  // d2i advances p past what it parsed; a value that is not a DER SEQUENCE gives null.
  STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, ASN1_STRING_length(value));
  if (seq == nullptr) return base::Fail("asn1: structure error: not a sequence");
  std::string out;
  bool ok = false;
  if (sk_ASN1_TYPE_num(seq) > 0) {
    ASN1_TYPE* first = sk_ASN1_TYPE_value(seq, 0);
    if (first->type == V_ASN1_OBJECT) {
      char buf[256];
      // With the last argument 1 the text is always dotted numbers, never a short name, so
      // template_id must be given in that form.
      int n = OBJ_obj2txt(buf, sizeof(buf), first->value.object, 1);
      // OBJ_obj2txt returns the full length even when it cut the text short; a length of 256 or
      // more means the buffer holds only part of it, and that is treated as no OID.
      if (n >= 0 && std::size_t(n) < sizeof(buf)) {
        out.assign(buf, std::size_t(n));
        ok = true;
      }
    }
  }
  // The sequence is freed on both outcomes before the result is returned.
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  if (!ok) return base::Fail("asn1: structure error: the first element is not an object identifier");
  return out;
}

// The subject in RFC 2253 form ("CN=alice,O=Example").
std::string SubjectText(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // A zero or negative length from the memory BIO gives an empty string.
  std::string out(data, n > 0 ? std::size_t(n) : 0);
  BIO_free(bio);
  return out;
}

}  // namespace

std::string IssuerCommonName(X509* cert) { return NameCN(X509_get_issuer_name(cert)); }

bool IsCertMatch(X509* cert, const CertFilterCriteria& c) {
  // A certificate without the extension names no usage at all.
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(cert) & XKU_SSL_CLIENT) == 0) {
    return false;
  }
  // The issuer CN is always compared, so an empty issuer filter matches only certificates with no
  // issuer CN; the subject, key ID and template checks apply only when set.
  if (!EqualFold(IssuerCommonName(cert), c.issuer_common_name)) return false;
  if (!c.subject_common_name.empty() && !EqualFold(NameCN(X509_get_subject_name(cert)), c.subject_common_name)) {
    return false;
  }
  if (!c.auth_key_id.empty()) {
    auto want = DecodeHex(c.auth_key_id);
    if (!want) {
      // An invalid hex filter rejects every certificate for this criterion and is logged once per
      // certificate tried.
      logging::Error("client-cert-/auth-key-id is not a valid hexadecimal string",
                     {{"value", c.auth_key_id}, want.error()});
      return false;
    }
    if (*want != AuthorityKeyID(cert)) return false;
  }
  if (!c.template_id.empty()) {
    // The first extension carrying the template OID is the one read; a certificate without it
    // fails whenever template_id is set.
    ASN1_OBJECT* oid = OBJ_txt2obj(kCertTemplateOID, 1);
    int idx = X509_get_ext_by_OBJ(cert, oid, -1);
    ASN1_OBJECT_free(oid);
    if (idx < 0) return false;
    auto got = TemplateOID(X509_EXTENSION_get_data(X509_get_ext(cert, idx)));
    if (!got) {
      logging::Debug("Unable to unmarshal extension of cert", {got.error()});
      return false;
    }
    // The OID text is compared without regard to case.
    if (got->empty() || !EqualFold(*got, c.template_id)) return false;
  }
  return true;
}

base::Result<std::optional<keygrove::TLSCertificate>> LoadCertificateByCommonName(const CertFilterCriteria& c,
                                                                                  identities::Store& store) {
  auto ids = store.Identities();
  // A store error and an empty store both mean no certificate rather than an error, so
  // FetchAuthMethod moves on to the next criterion.
  if (!ids || ids->empty()) {
    if (!ids) {
      logging::Debug("No identities found in cert store", {ids.error()});
    } else {
      logging::Debug("No identities found in cert store");
    }
    return std::optional<keygrove::TLSCertificate>{};
  }
  for (const auto& id : *ids) {
    X509* x = id.cert.get();
    if (x == nullptr) continue;
    if (!IsCertMatch(x, c)) {
      const std::string akid = AuthorityKeyID(x);
      logging::Debug("Skipping certificate due to not being a match",
                     {{"issuerCommonName", IssuerCommonName(x)},
                      {"subjectCommonName", NameCN(X509_get_subject_name(x))},
                      {"authKeyID", Hex(reinterpret_cast<const unsigned char*>(akid.data()), akid.size())}});
      continue;
    }
    // A matching certificate without a key ends the search with an error instead of trying later
    // identities.
    if (!id.key) {
      return base::Fail(fmt::format("private key is not accessible for matched certificate '{}'", c.issuer_common_name));
    }
    // Only RSA and EC keys are accepted; any other type, for example Ed25519, fails the whole
    // lookup.
    const int type = EVP_PKEY_get_base_id(X509_get0_pubkey(x));
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
      const char* name = OBJ_nid2sn(type);
      return base::Fail(fmt::format("unsupported public key type for cert: {}", name ? name : "unknown"));
    }
    keygrove::TLSCertificate out;
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer, which is copied into the chain and
    // then freed; the chain holds only the leaf.
    int n = i2d_X509(x, &der);
    if (n <= 0) return base::Fail("unable to encode certificate");
    out.chain_der.emplace_back(reinterpret_cast<char*>(der), std::size_t(n));
    OPENSSL_free(der);
    out.key = id.key;
    out.leaf = id.cert;
    return std::optional<keygrove::TLSCertificate>(std::move(out));
  }
  logging::Debug("No certificates matching common name", {{"issuerCommonName", c.issuer_common_name},
                                                          {"subjectCommonName", c.subject_common_name},
                                                          {"authKeyID", c.auth_key_id},
                                                          {"templateID", c.template_id}});
  return std::optional<keygrove::TLSCertificate>{};
}

// A PKCS#11 store that fails to open is logged and left out; the file store is always appended, so
// the chain holds at least one store.
std::unique_ptr<identities::Store> NewUserStore(const std::string& pass) {
  std::vector<std::unique_ptr<identities::Store>> stores;
  if (auto pkcs11 = identities::NewPKCS11Store({.pin = pass})) {
    stores.push_back(std::move(*pkcs11));
  } else {
    logging::Debug("No PKCS#11 tokens", {pkcs11.error()});
  }
  stores.push_back(identities::NewFileStore(xdg::ConfigHomeDir() + "/identities", pass));
  return identities::Chain(std::move(stores));
}

AuthMethod FetchAuthMethod(std::string cert_path, std::string key_path, const std::vector<CertFilterCriteria>& criteria,
                           identities::Store* store) {
  const std::string dir = xdg::ConfigHomeDir();
  const std::string auto_cert = dir + "/" + kAutoCertName;
  // A given path equal, ignoring case, to the autologin certificate is dropped with its key, so
  // the autologin pair is used only if both of its files exist now.
  if (EqualFold(cert_path, auto_cert)) {
    cert_path.clear();
    key_path.clear();
  }
  // If either path is missing, the autologin files are looked up; when they are absent, a lone
  // certificate or key path is ignored and the stores are searched.
  if (cert_path.empty() || key_path.empty()) {
    const std::string auto_key = dir + "/" + kAutoKeyName;
    logging::Debug("Looking up autologin cert/key", {{"cert", auto_cert}, {"key", auto_key}});
    auto has_cert = xdg::Exists(auto_cert);
    auto has_key = xdg::Exists(auto_key);
    // An Exists error counts as the file being absent.
    if (has_cert && *has_cert && has_key && *has_key) {
      logging::Info("Found autologin cert/key pair", {{"cert", auto_cert}, {"key", auto_key}});
      cert_path = auto_cert;
      key_path = auto_key;
    }
  }
  if (!cert_path.empty() && !key_path.empty()) return AuthMethod{cert_path, key_path, std::nullopt};
  // Without a store there is nothing left to try, and the result is an empty AuthMethod.
  if (store == nullptr) return {};
  // Criteria are tried in order and the first match wins; a lookup error stops the search at once,
  // without trying later criteria.
  for (const auto& c : criteria) {
    logging::Debug("Searching for matching client cert", {{"issuerCommonName", c.issuer_common_name},
                                                           {"subjectCommonName", c.subject_common_name},
                                                           {"authKeyID", c.auth_key_id},
                                                           {"templateID", c.template_id}});
    auto found = LoadCertificateByCommonName(c, *store);
    if (!found) {
      logging::Error("Unable to load certificate", {{"issuerCommonName", c.issuer_common_name},
                                                    {"subjectCommonName", c.subject_common_name},
                                                    {"authKeyID", c.auth_key_id},
                                                    {"templateID", c.template_id},
                                                    found.error()});
      return {};
    }
    if (*found) {
      logging::Info("Found matching certificate in cert store",
                    {{"issuerCommonName", c.issuer_common_name},
                     {"subjectCommonName", c.subject_common_name},
                     {"subject", SubjectText((*found)->leaf.get())}});
      // Empty paths together with a certificate mark authentication from the store.
      return AuthMethod{"", "", std::move(*found)};
    }
  }
  return {};
}

}  // namespace corvane::clients::login
