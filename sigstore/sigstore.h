// Sigstore bundles (JSON form) checked against one known public key: the message-signature
// and DSSE forms, with no transparency log, timestamps or certificates required, as signed
// update manifests carry them. Certificates are never trusted here: a bundle that brings one
// is refused, since only the key given by the caller may vouch for an artifact.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvane::sigstore {

struct MessageSignature {
  std::string digest_algorithm;  // "SHA2_256"; empty when the bundle gives no digest
  std::string digest;            // raw bytes
  std::string signature;         // raw bytes (DER for ECDSA)
};

struct Envelope {
  std::string payload;  // raw bytes
  std::string payload_type;
  struct Signature {
    std::string sig;  // raw bytes
    std::string keyid;
  };
  std::vector<Signature> signatures;
};

struct Bundle {
  std::string media_type;
  bool has_public_key = false;
  std::string key_hint;
  bool has_certificate = false;
  std::size_t tlog_entries = 0;
  std::size_t timestamps = 0;
  std::optional<MessageSignature> message_signature;
  std::optional<Envelope> dsse_envelope;
};

// Parses a bundle of media type 0.1, 0.2 or 0.3 with exactly one of a message signature or a
// DSSE envelope. Keys may be lowerCamelCase or snake_case; unknown keys are ignored; base64
// values may use either alphabet, with or without padding.
base::Result<Bundle> ParseBundle(std::string_view json);

// Decodes standard or URL-safe base64, padded or not.
base::Result<std::string> DecodeBase64(std::string_view text);

class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(EVP_PKEY* key);
  EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  std::shared_ptr<EVP_PKEY> key_;
};

struct LoadedKey {
  PublicKey key;
  // Bytes after the first PEM block, outer white space removed (0 when there are none).
  std::size_t trailing = 0;
};

// The first PEM block of the text, parsed as a PKIX (SubjectPublicKeyInfo) public key. Errors:
// "unable to decode public key" (no block), "unable to parse public key: <cause>".
base::Result<LoadedKey> LoadPublicKeyPEM(std::string_view pem);

// Checks that the key can verify bundles here: ECDSA on P-256, hashed with SHA-256.
base::Status CheckVerifierKey(const PublicKey& key);

struct VerificationResult {
  std::string media_type;
  std::string key_hint;
  std::string statement;  // the in-toto statement of a DSSE bundle, as signed
  // The result as a JSON document for logs.
  std::string ToJSON() const;
};

// Verifies the bundle's signature over the artifact with the key, and binds it to the
// artifact: a message signature must carry the SHA-256 digest of the artifact; a DSSE
// envelope must hold an in-toto statement with a subject whose SHA-256 is the artifact's.
base::Result<VerificationResult> Verify(const Bundle& bundle, std::string_view artifact, const PublicKey& key);

// The DSSE pre-authentication encoding of a payload.
std::string PAE(std::string_view payload_type, std::string_view payload);

}  // namespace corvane::sigstore
