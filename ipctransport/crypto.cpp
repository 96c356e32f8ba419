/*
 * Implements the transport's key agreement and record sealing on OpenSSL's EVP calls.
 * KeyPair::Generate makes an X25519 key, and DeriveKey combines it with the peer's raw public key,
 * hashing the shared secret with SHA-256 into a 32-byte key. Aead::New loads that key into two
 * AES-256-GCM contexts, one for Seal and one for Open, each behind its own mutex. Each record then
 * only re-seeds its context with a nonce. OpenSSL failures become errors carrying the first queued
 * OpenSSL error text.
 */
#include "ipctransport/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

namespace corvane::ipctransport {
namespace {

// Reads only the oldest queued error and clears the queue, so a later failure never reports a
// stale code; with nothing queued the message is just what.
std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// These deleters let unique_ptr free the OpenSSL objects on every return path, including the early
// failure returns below.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The size check comes first, so a 31-byte or 33-byte key fails without reaching OpenSSL.
base::Result<PkeyPtr> PeerKey(std::string_view raw) {
  if (raw.size() != kX25519KeySize) return base::Fail("invalid X25519 public key size");
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  if (!key) return base::Fail(OpenSslError("invalid X25519 public key"));
  return key;
}

}  // namespace

base::Status RandomBytes(std::span<uint8_t> buf) {
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return base::Fail(OpenSslError("random source failed"));
  return base::Ok();
}

struct KeyPair::Impl {
  PkeyPtr key;
};

KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;
KeyPair::~KeyPair() = default;

// Generate and DeriveKey each use their own short-lived context; nothing is shared between calls.
base::Result<KeyPair> KeyPair::Generate() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return base::Fail(OpenSslError("X25519 key generation failed"));
  }
  KeyPair kp;
  kp.impl_ = std::make_unique<Impl>();
  // The key is owned before its public half is read, so it is freed if the read below fails.
  kp.impl_->key.reset(raw);
  std::size_t len = kX25519KeySize;
  kp.public_.resize(len);
  if (EVP_PKEY_get_raw_public_key(raw, reinterpret_cast<unsigned char*>(kp.public_.data()), &len) != 1 ||
      len != kX25519KeySize) {
    return base::Fail(OpenSslError("unable to read X25519 public key"));
  }
  return kp;
}

base::Status ValidatePublicKey(std::string_view raw) {
  auto key = PeerKey(raw);
  if (!key) return base::Fail(key.error());
  return base::Ok();
}

base::Result<std::array<uint8_t, 32>> KeyPair::DeriveKey(std::string_view peer_public) const {
  auto peer = PeerKey(peer_public);
  if (!peer) return base::Fail(peer.error());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
  // X25519 gives 32 bytes; len is updated to that, only len bytes are hashed, and the whole buffer
  // is wiped afterwards.
  unsigned char secret[64];
  std::size_t len = sizeof secret;
  // OpenSSL refuses an all-zero result, which a low-order peer point would give.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer->get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret, &len) != 1) {
    return base::Fail(OpenSslError("X25519 key agreement failed"));
  }
  std::array<uint8_t, 32> out{};
  SHA256(secret, len, out.data());
  OPENSSL_cleanse(secret, sizeof secret);
  return out;
}

struct Aead::Impl {
  std::array<uint8_t, 32> key{};
  std::mutex seal_mu, open_mu;
  CipherCtxPtr seal, open;
  // Wipes the stored key copy when the Aead goes away.
  ~Impl() { OPENSSL_cleanse(key.data(), key.size()); }
};

Aead::~Aead() = default;

base::Result<std::unique_ptr<Aead>> Aead::New(const std::array<uint8_t, 32>& key) {
  std::unique_ptr<Aead> a(new Aead());
  a->impl_ = std::make_unique<Impl>();
  a->impl_->key = key;
  a->impl_->seal.reset(EVP_CIPHER_CTX_new());
  a->impl_->open.reset(EVP_CIPHER_CTX_new());
  // Cipher and key are set once here; Seal and Open later pass only the nonce as IV with null
  // cipher and key, which keeps this key.
  if (!a->impl_->seal || !a->impl_->open ||
      EVP_EncryptInit_ex(a->impl_->seal.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(a->impl_->open.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return base::Fail(OpenSslError("unable to set up AES-256-GCM"));
  }
  return a;
}

base::Status Aead::Seal(std::string_view head, std::string_view rest, std::string& out) {
  std::lock_guard lock(impl_->seal_mu);
  EVP_CIPHER_CTX* c = impl_->seal.get();
  // Appends after whatever out already holds; every failure cuts out back to base. For example,
  // with empty out, an 8-byte head and a 100-byte rest, out grows to 12 + 8 + 100 + 16 = 136
  // bytes.
  std::size_t base = out.size();
  out.resize(base + kNonceSize + head.size() + rest.size() + kTagSize);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + base);
  if (auto r = RandomBytes({p, kNonceSize}); !r) {
    out.resize(base);
    return base::Fail(base::Wrap(r.error(), "unable to read nonce"));
  }
  int n = 0;
  // The random bytes just written at p serve as the IV; GCM's default IV length of 12 matches
  // kNonceSize.
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, p) == 1;
  // w advances by what each call produced, so the tag lands right after the ciphertext.
  unsigned char* w = p + kNonceSize;
  if (ok && !head.empty()) {
    ok = EVP_EncryptUpdate(c, w, &n, reinterpret_cast<const unsigned char*>(head.data()), static_cast<int>(head.size())) == 1;
    w += n;
  }
  if (ok && !rest.empty()) {
    ok = EVP_EncryptUpdate(c, w, &n, reinterpret_cast<const unsigned char*>(rest.data()), static_cast<int>(rest.size())) == 1;
    w += n;
  }
  if (ok) {
    ok = EVP_EncryptFinal_ex(c, w, &n) == 1;
    w += n;
  }
  if (ok) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), w) == 1;
  if (!ok) {
    out.resize(base);
    return base::Fail(OpenSslError("AES-256-GCM seal failed"));
  }
  return base::Ok();
}

base::Result<std::size_t> Aead::Open(std::string_view sealed, std::span<char> head, std::string& rest) {
  // Input shorter than a nonce fails with its own message; input of 12 to 27 bytes passes this
  // check but fails the next one as an authentication failure.
  if (sealed.size() < kNonceSize) return base::Fail("not enough data to decrypt");
  if (sealed.size() < kSealOverhead) {
    return base::Fail(base::Wrap(base::MakeError("message authentication failed"),
                                 "unable to decrypt and authenticate ciphertext"));
  }
  std::lock_guard lock(impl_->open_mu);
  EVP_CIPHER_CTX* c = impl_->open.get();
  auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  // For a 136-byte record, ct_len is 108; with an 8-byte head, 8 bytes go to head and rest is
  // resized to 100.
  std::size_t ct_len = sealed.size() - kSealOverhead;
  const unsigned char* ct = in + kNonceSize;
  const unsigned char* tag = in + sealed.size() - kTagSize;
  std::size_t head_len = std::min(head.size(), ct_len);
  rest.resize(ct_len - head_len);
  int n = 0;
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, in) == 1;
  if (ok && head_len > 0) {
    ok = EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(head.data()), &n, ct, static_cast<int>(head_len)) == 1;
  }
  if (ok && !rest.empty()) {
    ok = EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(rest.data()), &n, ct + head_len,
                           static_cast<int>(rest.size())) == 1;
  }
  // The expected tag must be set before DecryptFinal_ex, which checks it; GCM writes no bytes into
  // fin.
  if (ok) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), const_cast<unsigned char*>(tag)) == 1;
  unsigned char fin[16];
  if (ok) ok = EVP_DecryptFinal_ex(c, fin, &n) == 1;
  // Any failed step is reported as the same authentication error, with rest cleared and OpenSSL's
  // queue emptied.
  if (!ok) {
    ERR_clear_error();
    rest.clear();
    return base::Fail(base::Wrap(base::MakeError("message authentication failed"),
                                 "unable to decrypt and authenticate ciphertext"));
  }
  return ct_len;
}

}  // namespace corvane::ipctransport
