// PKCS#11 identities. The keys are OpenSSL keys with a method of our own whose private
// operation is a C_Sign on the token; OpenSSL treats such keys as foreign and so leaves the
// hashing and the scheme's encoding to itself and only the raw private operation to us.
//
// The RSA and EC method interfaces are the ones OpenSSL 3 keeps for exactly this use.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/identities/identities.h"

namespace corvane::identities {
namespace {

// Names the codes that error messages are matched on; any other code is shown as "CKR 0x" followed
// by its hex value.
std::string RvText(CK_RV rv) {
  switch (rv) {
    case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
    case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
    case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
    case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
    case CKR_KEY_FUNCTION_NOT_PERMITTED: return "CKR_KEY_FUNCTION_NOT_PERMITTED";
    case CKR_DEVICE_REMOVED: return "CKR_DEVICE_REMOVED";
    case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
    case CKR_SESSION_HANDLE_INVALID: return "CKR_SESSION_HANDLE_INVALID";
    case CKR_DATA_LEN_RANGE: return "CKR_DATA_LEN_RANGE";
    default: return fmt::format("CKR 0x{:x}", static_cast<unsigned long>(rv));
  }
}

base::Error RvError(std::string_view what, CK_RV rv) { return base::Errorf("{}: {}", what, RvText(rv)); }

// A session on one token. PKCS#11 sessions take one operation at a time.
struct Session {
  // fn stays null until C_OpenSession has succeeded, so the destructor closes only a session that
  // was opened.
  CK_FUNCTION_LIST* fn = nullptr;
  CK_SESSION_HANDLE handle = 0;
  std::string label;
  // Serialises the operations on this session: the searches in Collect and the signing in
  // TokenKey::Sign.
  std::mutex mu;

  ~Session() {
    if (fn != nullptr) fn->C_CloseSession(handle);
  }
};

struct TokenKey {
  // Shared, so the session stays open while any key made from it is alive; the destructor closes
  // it when the last holder goes.
  std::shared_ptr<Session> session;
  CK_OBJECT_HANDLE key = 0;

  // C_SignInit, then C_Sign twice: first with a null buffer to learn the length, then to fill the
  // buffer. The lock is held through all three calls because the sign operation is state of the
  // session.
  base::Result<std::string> Sign(CK_MECHANISM_TYPE mech, const unsigned char* data, std::size_t len) const {
    std::lock_guard lock(session->mu);
    CK_MECHANISM m{mech, nullptr, 0};
    CK_FUNCTION_LIST* fn = session->fn;
    if (CK_RV rv = fn->C_SignInit(session->handle, &m, key); rv != CKR_OK) return base::Fail(RvError("C_SignInit", rv));
    CK_ULONG n = 0;
    // The PKCS#11 prototype takes a non-const pointer, so the const is cast away.
    auto* in = const_cast<CK_BYTE_PTR>(data);
    if (CK_RV rv = fn->C_Sign(session->handle, in, len, nullptr, &n); rv != CKR_OK) {
      return base::Fail(RvError("C_Sign", rv));
    }
    std::string sig(n, '\0');
    if (CK_RV rv = fn->C_Sign(session->handle, in, len, reinterpret_cast<CK_BYTE_PTR>(sig.data()), &n); rv != CKR_OK) {
      return base::Fail(RvError("C_Sign", rv));
    }
    sig.resize(n);
    return sig;
  }
};

// OpenSSL calls this when the RSA or EC_KEY is freed; deleting the TokenKey drops its share of the
// session.
void FreeTokenKey(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TokenKey*>(ptr); }

int RsaIndex() {
  // The index is made once, through a function-local static, and the same index is used to store
  // and to read the TokenKey.
  static const int idx = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTokenKey);
  return idx;
}
int EcIndex() {
  static const int idx = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTokenKey);
  return idx;
}

// OpenSSL has already hashed and encoded: PKCS#1 v1.5 blocks arrive as DigestInfo with
// RSA_PKCS1_PADDING, PSS blocks fully encoded with RSA_NO_PADDING.
int RsaPrivEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  const auto* k = static_cast<const TokenKey*>(RSA_get_ex_data(rsa, RsaIndex()));
  // A key without a TokenKey in its ex data is not a token key, so the operation fails.
  if (k == nullptr || flen < 0) return -1;
  CK_MECHANISM_TYPE mech;
  if (padding == RSA_PKCS1_PADDING) {
    mech = CKM_RSA_PKCS;
  } else if (padding == RSA_NO_PADDING) {
    mech = CKM_RSA_X_509;
  } else {
    return -1;
  }
  auto sig = k->Sign(mech, from, std::size_t(flen));
  const int size = RSA_size(rsa);
  // A result longer than the modulus cannot be written into to, which holds RSA_size bytes.
  if (!sig || sig->size() > std::size_t(size)) return -1;
  // A raw result shorter than the modulus keeps its value with leading zeros.
  std::size_t pad = std::size_t(size) - sig->size();
  std::memset(to, 0, pad);
  std::memcpy(to + pad, sig->data(), sig->size());
  return size;
}

const RSA_METHOD* TokenRsaMethod() {
  static RSA_METHOD* m = [] {
    // Starts from a copy of OpenSSL's own method, so the public operations stay OpenSSL's and only
    // the private ones are replaced. Decryption always fails, so the key can only sign.
    RSA_METHOD* meth = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set1_name(meth, "corvane pkcs11");
    RSA_meth_set_priv_enc(meth, RsaPrivEnc);
    RSA_meth_set_priv_dec(meth, [](int, const unsigned char*, unsigned char*, RSA*, int) { return -1; });
    return meth;
  }();
  return m;
}

// The token returns r and s, each as long as the group order, one after the other.
ECDSA_SIG* EcSignSig(const unsigned char* dgst, int dlen, const BIGNUM*, const BIGNUM*, EC_KEY* ec) {
  // kinv and r are ignored because the token chooses its own nonce.
  const auto* k = static_cast<const TokenKey*>(EC_KEY_get_ex_data(ec, EcIndex()));
  if (k == nullptr || dlen < 0) return nullptr;
  auto raw = k->Sign(CKM_ECDSA, dgst, std::size_t(dlen));
  // r and s are halves of equal length, so an empty or odd-length result is rejected; for example,
  // 96 bytes from a P-384 key give 48 bytes each.
  if (!raw || raw->empty() || raw->size() % 2 != 0) return nullptr;
  const std::size_t half = raw->size() / 2;
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
  BIGNUM* r = BN_bin2bn(p, int(half), nullptr);
  BIGNUM* s = BN_bin2bn(p + half, int(half), nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on any failure all three are freed
  // here.
  if (r == nullptr || s == nullptr || sig == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return nullptr;
  }
  return sig;
}

int EcSign(int, const unsigned char* dgst, int dlen, unsigned char* out, unsigned int* outlen, const BIGNUM* kinv,
           const BIGNUM* r, EC_KEY* ec) {
  ECDSA_SIG* sig = EcSignSig(dgst, dlen, kinv, r, ec);
  if (sig == nullptr) return 0;
  unsigned char* p = out;
  // i2d_ECDSA_SIG writes the DER form into out, which the caller has sized, and advances p; n is
  // the length written.
  int n = i2d_ECDSA_SIG(sig, &p);
  ECDSA_SIG_free(sig);
  if (n <= 0) return 0;
  *outlen = static_cast<unsigned int>(n);
  return 1;
}

const EC_KEY_METHOD* TokenEcMethod() {
  static EC_KEY_METHOD* m = [] {
    // A copy of the default method keeps verification and the other operations; only signing is
    // replaced.
    EC_KEY_METHOD* meth = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
    // The default sign_setup is carried over, but EcSignSig does not use what it computes.
    EC_KEY_METHOD_get_sign(EC_KEY_OpenSSL(), nullptr, &setup, nullptr);
    EC_KEY_METHOD_set_sign(meth, EcSign, setup, EcSignSig);
    return meth;
  }();
  return m;
}

// The certificate's public key with our method for the private half.
base::Result<keygrove::PrivateKey> MakeKey(X509* cert, std::unique_ptr<TokenKey> tk) {
  // X509_get0_pubkey does not add a reference, so pub is valid only while cert is.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub == nullptr) return base::Fail("certificate has no public key");
  EVP_PKEY* pk = EVP_PKEY_new();
  if (pk == nullptr) return base::Fail("out of memory");
  // out owns pk from here, so every early return below frees it.
  keygrove::PrivateKey out(pk, EVP_PKEY_free);
  switch (EVP_PKEY_get_base_id(pub)) {
    case EVP_PKEY_RSA: {
      // get1 adds a reference, which is dropped once the public key has been copied.
      RSA* src = EVP_PKEY_get1_RSA(pub);
      RSA* rsa = src ? RSAPublicKey_dup(src) : nullptr;
      RSA_free(src);
      if (rsa == nullptr) return base::Fail("unable to copy the RSA public key");
      RSA_set_method(rsa, TokenRsaMethod());
      // From here the RSA's ex data owns the TokenKey, and FreeTokenKey deletes it. On the error
      // paths tk still owns it and frees it.
      RSA_set_ex_data(rsa, RsaIndex(), tk.release());
      // Assigning hands the RSA to pk, and so to out.
      EVP_PKEY_assign_RSA(pk, rsa);
      return out;
    }
    case EVP_PKEY_EC: {
      EC_KEY* src = EVP_PKEY_get1_EC_KEY(pub);
      EC_KEY* ec = src ? EC_KEY_dup(src) : nullptr;
      EC_KEY_free(src);
      if (ec == nullptr) return base::Fail("unable to copy the EC public key");
      EC_KEY_set_method(ec, TokenEcMethod());
      EC_KEY_set_ex_data(ec, EcIndex(), tk.release());
      EVP_PKEY_assign_EC_KEY(pk, ec);
      return out;
    }
    default:
      // On this path tk still owns the TokenKey and frees it on return.
      return base::Fail(fmt::format("unsupported public key type for cert: {}", OBJ_nid2sn(EVP_PKEY_get_base_id(pub))));
  }
}

// PKCS#11 info fields have a fixed length and are padded with blanks, with no NUL at the end;
// trailing spaces and NULs are trimmed. For example, a label "corvane-test" in a 32-byte field
// becomes the bare label.
std::string TrimPadded(const CK_UTF8CHAR* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// The value of one attribute of variable length.
std::optional<std::string> Attribute(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj,
                                     CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  // The first call asks only for the length; CK_UNAVAILABLE_INFORMATION marks a value that cannot
  // be read, such as a sensitive one.
  if (fn->C_GetAttributeValue(h, obj, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::nullopt;
  }
  std::string v(a.ulValueLen, '\0');
  a.pValue = v.data();
  if (fn->C_GetAttributeValue(h, obj, &a, 1) != CKR_OK) return std::nullopt;
  // Trimmed to the length the second call reports.
  v.resize(a.ulValueLen);
  return v;
}

std::vector<CK_OBJECT_HANDLE> Find(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> tmpl) {
  std::vector<CK_OBJECT_HANDLE> out;
  // Gathers handles in batches of 32 until a call returns none, then ends the search. Because
  // every handle is collected before returning, the caller can start another search while it walks
  // this result.
  if (fn->C_FindObjectsInit(h, tmpl.data(), tmpl.size()) != CKR_OK) return out;
  CK_OBJECT_HANDLE batch[32];
  for (;;) {
    CK_ULONG n = 0;
    if (fn->C_FindObjects(h, batch, 32, &n) != CKR_OK || n == 0) break;
    out.insert(out.end(), batch, batch + n);
  }
  fn->C_FindObjectsFinal(h);
  return out;
}

class PKCS11Store final : public Store {
 public:
  PKCS11Store(std::vector<CK_FUNCTION_LIST*> modules, std::string pin)
      : modules_(std::move(modules)), pin_(std::move(pin)) {}

  base::Result<std::vector<Identity>> Identities() override {
    // mu_ guards sessions_ and refused_ across calls.
    std::lock_guard lock(mu_);
    std::vector<Identity> out;
    std::optional<base::Error> first_err;
    for (CK_FUNCTION_LIST* fn : modules_) {
      CK_ULONG n = 0;
      // CK_TRUE lists only the slots that hold a token; this first call only counts them.
      if (fn->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n == 0) continue;
      std::vector<CK_SLOT_ID> slots(n);
      if (fn->C_GetSlotList(CK_TRUE, slots.data(), &n) != CKR_OK) continue;
      // The second call may report fewer slots than the first.
      slots.resize(n);
      for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        // A free slot (a token not set up yet) holds nothing to use.
        if (fn->C_GetTokenInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
        // An error opening or logging in to one token is recorded, and the other tokens are still
        // tried.
        auto s = SessionFor(fn, slot, info);
        if (!s) {
          if (!first_err) first_err = s.error();
          continue;
        }
        Collect(*s, out);
      }
    }
    // The first error is returned only when no token gave an identity; a token that needs a login
    // when no PIN was given gives an empty list, not an error.
    if (out.empty() && first_err) return base::Fail(*first_err);
    return out;
  }

 private:
  base::Result<std::shared_ptr<Session>> SessionFor(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
    const std::string label = TrimPadded(info.label, sizeof(info.label));
    // The token is known by label, serial number and manufacturer, together with its module, so
    // the same token maps to one cached session and one refused entry.
    const std::string id = label + "|" + TrimPadded(info.serialNumber, sizeof(info.serialNumber)) + "|" +
                           TrimPadded(info.manufacturerID, sizeof(info.manufacturerID));
    auto key = std::make_pair(fn, id);
    // A cached session is reused without another login.
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
    auto s = std::make_shared<Session>();
    // A read-only serial session; signing and searching need no more.
    if (CK_RV rv = fn->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s->handle); rv != CKR_OK) {
      return base::Fail(RvError(fmt::format("unable to open token {}", label), rv));
    }
    s->fn = fn;
    s->label = label;
    // Logs in only when the token asks for it and a PIN was given; without a login the token's
    // private objects stay out of the searches.
    if ((info.flags & CKF_LOGIN_REQUIRED) != 0 && !pin_.empty()) {
      // A refused PIN is never offered to that token again: tokens lock after a few tries.
      if (refused_.contains(key)) return base::Fail(fmt::format("unable to log in to token {}: PIN refused before", label));
      CK_RV rv = fn->C_Login(s->handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin_.data()), pin_.size());
      // CKR_USER_ALREADY_LOGGED_IN counts as success: the login belongs to the token, not to this
      // one session.
      if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE) {
          refused_.insert(key);
        }
        return base::Fail(RvError(fmt::format("unable to log in to token {}", label), rv));
      }
    }
    // Only a session that opened, and logged in where that was needed, is cached.
    sessions_[key] = s;
    return s;
  }

  // For each private key with a non-empty CKA_ID, looks up the X.509 certificates with the same ID
  // and makes one identity per certificate that parses. The session lock keeps key signing out
  // while the searches run.
  static void Collect(const std::shared_ptr<Session>& s, std::vector<Identity>& out) {
    CK_FUNCTION_LIST* fn = s->fn;
    std::lock_guard lock(s->mu);
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    for (CK_OBJECT_HANDLE key : Find(fn, s->handle, {{CKA_CLASS, &key_class, sizeof(key_class)}})) {
      auto id = Attribute(fn, s->handle, key, CKA_ID);
      // A key with no ID cannot be paired with a certificate.
      if (!id || id->empty()) continue;
      CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
      CK_CERTIFICATE_TYPE x509 = CKC_X_509;
      for (CK_OBJECT_HANDLE cert : Find(fn, s->handle,
                                        {{CKA_CLASS, &cert_class, sizeof(cert_class)},
                                         {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                                         {CKA_ID, id->data(), id->size()}})) {
        auto der = Attribute(fn, s->handle, cert, CKA_VALUE);
        if (!der) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(der->data());
        X509* x = d2i_X509(nullptr, &p, long(der->size()));
        if (x == nullptr) continue;
        keygrove::Certificate c(x, X509_free);
        auto tk = std::make_unique<TokenKey>();
        tk->session = s;
        tk->key = key;
        // MakeKey takes the TokenKey; if it fails the TokenKey is freed and the certificate is
        // skipped.
        auto pk = MakeKey(x, std::move(tk));
        if (!pk) continue;
        // Several certificates with the same ID each give an identity on the same key handle.
        out.push_back(Identity{std::move(c), std::move(*pk), "pkcs11:" + s->label});
      }
    }
  }

  std::mutex mu_;
  std::vector<CK_FUNCTION_LIST*> modules_;
  std::string pin_;
  std::map<std::pair<CK_FUNCTION_LIST*, std::string>, std::shared_ptr<Session>> sessions_;
  std::set<std::pair<CK_FUNCTION_LIST*, std::string>> refused_;
};

}  // namespace

base::Result<std::unique_ptr<Store>> NewPKCS11Store(PKCS11Options opts) {
  std::vector<CK_FUNCTION_LIST*> modules;
  if (opts.modules.empty()) {
    // Loaded once per process and never released: keys handed out refer to these modules.
    static CK_FUNCTION_LIST** configured = p11_kit_modules_load_and_initialize(0);
    for (CK_FUNCTION_LIST** m = configured; m != nullptr && *m != nullptr; ++m) modules.push_back(*m);
  } else {
    for (const auto& path : opts.modules) {
      // Modules named by path are loaded again on each call and are never released.
      CK_FUNCTION_LIST* m = p11_kit_module_load(path.c_str(), 0);
      if (m == nullptr) return base::Fail(fmt::format("unable to load pkcs11 module {}", path));
      if (CK_RV rv = p11_kit_module_initialize(m); rv != CKR_OK) {
        return base::Fail(RvError(fmt::format("unable to initialise pkcs11 module {}", path), rv));
      }
      modules.push_back(m);
    }
  }
  return std::unique_ptr<Store>(new PKCS11Store(std::move(modules), std::move(opts.pin)));
}

}  // namespace corvane::identities
