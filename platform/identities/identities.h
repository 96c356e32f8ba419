// Certificate identities of the user: a certificate whose private key stays in its store.
// Linux stores: PKCS#11 tokens (smart cards, TPM-backed and software tokens, as p11-kit lists
// them) and PKCS#12 or PEM files in a folder of the user.
//
// The key of an identity is an OpenSSL key whose private operations are carried out by the
// store: the TLS stack picks the signature scheme, hashes with the hash that scheme names and
// hands the digest (or, for RSA-PSS, the encoded block) to the token. So every scheme OpenSSL
// negotiates for the key type is signed as negotiated.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "keygrove/keygrove.h"

namespace corvane::identities {

struct Identity {
  keygrove::Certificate cert;
  keygrove::PrivateKey key;  // may be usable only for signing
  std::string source;        // where it was found, for logs ("pkcs11:<token label>", a path)
};

class Store {
 public:
  virtual ~Store() = default;
  // Every certificate that has a private key beside it, in the store's order.
  virtual base::Result<std::vector<Identity>> Identities() = 0;
};

struct PKCS11Options {
  // Module paths; empty: the modules p11-kit is configured with.
  std::vector<std::string> modules;
  // The user PIN of tokens that need a login to show their private keys; empty: no login.
  std::string pin;
};

// Modules are loaded once and stay loaded, so that keys handed out keep working for the life
// of the process.
base::Result<std::unique_ptr<Store>> NewPKCS11Store(PKCS11Options opts);

// *.p12 and *.pfx (PKCS#12, opened with the pass phrase) and *.pem files holding a certificate
// and its key, directly in `dir`; a missing folder holds no identity. Files that do not open
// are skipped.
std::unique_ptr<Store> NewFileStore(std::string dir, std::string pass);

// The identities of several stores, one after the other. A failing store is skipped when
// another gave identities.
std::unique_ptr<Store> Chain(std::vector<std::unique_ptr<Store>> stores);

// A store holding the given identities (tests).
class FakeStore final : public Store {
 public:
  explicit FakeStore(std::vector<Identity> ids) : ids_(std::move(ids)) {}
  base::Result<std::vector<Identity>> Identities() override { return ids_; }

 private:
  std::vector<Identity> ids_;
};

// A PKCS#12 file's certificate and key.
base::Result<Identity> ReadPKCS12(std::string_view der, std::string_view pass);

}  // namespace corvane::identities
