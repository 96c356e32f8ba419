/*
 * Checks a sigstore bundle against an artifact using a given public key. ParseBundle reads the
 * bundle JSON, accepting each field under its JSON or proto name, and base64 fields are decoded by
 * DecodeBase64. It keeps the media type, which kind of key material is carried, counts of log
 * entries and timestamps, and either a message signature or a DSSE envelope. LoadPublicKeyPEM and
 * CheckVerifierKey produce and vet the key. Verify checks the signature and, for an envelope, an
 * in-toto statement naming the artifact's SHA-256. ToJSON reports the outcome.
 */
#include "sigstore/sigstore.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cctype>
#include <nlohmann/json.hpp>

namespace corvane::sigstore {
namespace {

using Json = nlohmann::json;

// Only these exact strings are accepted as mediaType. The comparison is case-sensitive and
// includes the version parameter.
constexpr const char* kMediaTypes[] = {
    "application/vnd.dev.sigstore.bundle+json;version=0.1",
    "application/vnd.dev.sigstore.bundle+json;version=0.2",
    "application/vnd.dev.sigstore.bundle+json;version=0.3",
    "application/vnd.dev.sigstore.bundle.v0.3+json",
};
constexpr std::string_view kInTotoPayloadType = "application/vnd.in-toto+json";
// sigstore's own limits on statements: beyond these a statement is refused, not walked.
constexpr std::size_t kMaxSubjects = 1024;
constexpr std::size_t kMaxDigests = 32;

// Takes the earliest queued OpenSSL error and clears the rest, so a later call does not report a
// stale one.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The member under its JSON name or its proto field name; null when absent.
const Json* Member(const Json& obj, std::string_view camel, std::string_view snake = {}) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(camel));
  // The snake name is tried only when the camel name is missing, and a member holding JSON null
  // counts as absent.
  if (it == obj.end() && !snake.empty()) it = obj.find(std::string(snake));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent member yields an empty string rather than an error, and what only labels the type
// error.
base::Result<std::string> Text(const Json& obj, std::string_view camel, std::string_view snake, std::string_view what) {
  const Json* v = Member(obj, camel, snake);
  if (!v) return std::string();
  if (!v->is_string()) return base::Fail(fmt::format("{} is not a string", what));
  return v->get<std::string>();
}

base::Result<std::string> Bytes(const Json& obj, std::string_view camel, std::string_view snake,
                                std::string_view what) {
  auto t = Text(obj, camel, snake, what);
  if (!t) return t;
  // An absent member gives an empty string, which decodes to zero bytes.
  auto b = DecodeBase64(*t);
  if (!b) return base::Fail(base::Errorf("{}: {}", what, b.error()));
  return b;
}

std::string HexLower(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The high nibble comes first, so byte 0xAB becomes "ab", the lowercase hex form compared
    // against statement digests.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Returns the 32 raw digest bytes, not hex; CheckStatement passes them through HexLower.
std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// 1 when the signature holds, 0 when it does not, an error for what cannot be checked.
base::Status VerifySignature(const PublicKey& key, std::string_view sig, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return base::Fail("out of memory");
  // SHA-256 is the digest used with the key, and Verify has already limited the key to P-256 ECDSA
  // through CheckVerifierKey.
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1) {
    return base::Fail(fmt::format("unable to initialise verification: {}", OpenSSLError()));
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // Any result other than 1 ends as the same failure. The error queue is cleared so nothing stale
  // reaches a later OpenSSLError.
  ERR_clear_error();
  if (rc != 1) return base::Fail("signature verification failed");
  return base::Ok();
}

base::Status CheckStatement(std::string_view payload, std::string_view artifact, std::string& statement) {
  Json st;
  try {
    st = Json::parse(payload);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("unable to parse in-toto statement: {}", e.what()));
  }
  if (!st.is_object()) return base::Fail("in-toto statement is not an object");
  const Json* type = Member(st, "_type");
  if (!type || !type->is_string() ||
      (*type != "https://in-toto.io/Statement/v1" && *type != "https://in-toto.io/Statement/v0.1")) {
    return base::Fail("payload is not an in-toto statement");
  }
  const Json* subjects = Member(st, "subject");
  // An empty subject list fails, and so does one over kMaxSubjects, before the artifact is hashed.
  if (!subjects || !subjects->is_array() || subjects->empty()) return base::Fail("in-toto statement has no subject");
  if (subjects->size() > kMaxSubjects) return base::Fail("in-toto statement has too many subjects");
  std::string want = HexLower(Sha256(artifact));
  for (const Json& s : *subjects) {
    const Json* digest = Member(s, "digest");
    // A subject without a digest object fails the whole statement. One whose digest lacks a sha256
    // string is passed over. Only sha256 is compared, lowercased, with the artifact's hex digest.
    if (!digest || !digest->is_object()) return base::Fail("in-toto subject has no digest");
    if (digest->size() > kMaxDigests) return base::Fail("in-toto subject has too many digests");
    const Json* sha = Member(*digest, "sha256");
    if (!sha || !sha->is_string()) continue;
    std::string hex = sha->get<std::string>();
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hex == want) {
      // The payload is copied out only on a match, so statement is left untouched on every
      // failure.
      statement = std::string(payload);
      return base::Ok();
    }
  }
  return base::Fail("artifact digest does not match any subject of the in-toto statement");
}

}  // namespace

// Accepts the standard and the URL-safe alphabet, even mixed, and up to two optional "=". Padding,
// when present, must bring the length to a multiple of four, and a body of length 4k+1 cannot hold
// whole bytes. For "TWE=", the body of 3 characters carries 18 bits, giving two bytes and 2
// leftover bits.
base::Result<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::size_t end = text.size();
  std::size_t pad = 0;
  while (end > 0 && text[end - 1] == '=' && pad < 2) --end, ++pad;
  std::string_view body = text.substr(0, end);
  if (pad && (body.size() + pad) % 4 != 0) return base::Fail("illegal base64 padding");
  if (body.size() % 4 == 1) return base::Fail("illegal base64 data length");
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = value(c);
    if (v < 0) return base::Fail(fmt::format("illegal base64 character {:#04x}", static_cast<unsigned char>(c)));
    // acc keeps shifting inside a 32-bit word, but only its low bits are read, so bits pushed out
    // of the top are never needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits of the last character must be zero, so one text has one meaning.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return base::Fail("illegal base64 trailing bits");
  return out;
}

// Requires exactly one of a public key or a certificate, and exactly one of a message signature or
// a DSSE envelope. Log entries and RFC 3161 timestamps are only counted. A message digest is
// optional here although Verify demands one, and an envelope must hold exactly one signature.
base::Result<Bundle> ParseBundle(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("invalid bundle JSON: {}", e.what()));
  }
  if (!doc.is_object()) return base::Fail("bundle is not a JSON object");
  Bundle b;
  auto media = Text(doc, "mediaType", "media_type", "mediaType");
  if (!media) return base::Fail(media.error());
  bool known = false;
  for (const char* m : kMediaTypes) known = known || *media == m;
  if (!known) return base::Fail(fmt::format("unsupported bundle media type '{}'", *media));
  b.media_type = *media;

  const Json* material = Member(doc, "verificationMaterial", "verification_material");
  if (!material || !material->is_object()) return base::Fail("bundle has no verification material");
  if (const Json* pk = Member(*material, "publicKey", "public_key")) {
    if (!pk->is_object()) return base::Fail("publicKey is not an object");
    b.has_public_key = true;
    auto hint = Text(*pk, "hint", "", "publicKey.hint");
    if (!hint) return base::Fail(hint.error());
    b.key_hint = *hint;
  }
  // Either the chain member or the single certificate member counts as a certificate; their
  // content is not read.
  b.has_certificate =
      Member(*material, "x509CertificateChain", "x509_certificate_chain") || Member(*material, "certificate", "");
  if (b.has_public_key == b.has_certificate) {
    return base::Fail("bundle must carry exactly one of a public key or a certificate");
  }
  if (const Json* t = Member(*material, "tlogEntries", "tlog_entries")) {
    if (!t->is_array()) return base::Fail("tlogEntries is not a list");
    b.tlog_entries = t->size();
  }
  if (const Json* tv = Member(*material, "timestampVerificationData", "timestamp_verification_data")) {
    if (const Json* ts = Member(*tv, "rfc3161Timestamps", "rfc3161_timestamps")) {
      if (!ts->is_array()) return base::Fail("rfc3161Timestamps is not a list");
      b.timestamps = ts->size();
    }
  }

  const Json* ms = Member(doc, "messageSignature", "message_signature");
  const Json* env = Member(doc, "dsseEnvelope", "dsse_envelope");
  if ((ms != nullptr) == (env != nullptr)) {
    return base::Fail("bundle must carry exactly one of a message signature or a DSSE envelope");
  }
  if (ms) {
    if (!ms->is_object()) return base::Fail("messageSignature is not an object");
    MessageSignature m;
    if (const Json* d = Member(*ms, "messageDigest", "message_digest")) {
      auto alg = Text(*d, "algorithm", "", "messageDigest.algorithm");
      if (!alg) return base::Fail(alg.error());
      auto digest = Bytes(*d, "digest", "", "messageDigest.digest");
      if (!digest) return base::Fail(digest.error());
      m.digest_algorithm = *alg;
      m.digest = *digest;
    }
    auto sig = Bytes(*ms, "signature", "", "messageSignature.signature");
    if (!sig) return base::Fail(sig.error());
    if (sig->empty()) return base::Fail("message signature is empty");
    m.signature = *sig;
    b.message_signature = std::move(m);
  } else {
    if (!env->is_object()) return base::Fail("dsseEnvelope is not an object");
    Envelope e;
    auto payload = Bytes(*env, "payload", "", "dsseEnvelope.payload");
    if (!payload) return base::Fail(payload.error());
    auto type = Text(*env, "payloadType", "payload_type", "dsseEnvelope.payloadType");
    if (!type) return base::Fail(type.error());
    e.payload = *payload;
    e.payload_type = *type;
    if (const Json* sigs = Member(*env, "signatures")) {
      if (!sigs->is_array()) return base::Fail("dsseEnvelope.signatures is not a list");
      for (const Json& s : *sigs) {
        auto sig = Bytes(s, "sig", "", "dsseEnvelope.signatures.sig");
        if (!sig) return base::Fail(sig.error());
        auto keyid = Text(s, "keyid", "", "dsseEnvelope.signatures.keyid");
        if (!keyid) return base::Fail(keyid.error());
        e.signatures.push_back({*sig, *keyid});
      }
    }
    if (e.signatures.size() != 1) return base::Fail("DSSE envelope must carry exactly one signature");
    b.dsse_envelope = std::move(e);
  }
  return b;
}

void PublicKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

PublicKey::PublicKey(EVP_PKEY* key) : key_(key, Free{}) {}

base::Result<LoadedKey> LoadPublicKeyPEM(std::string_view pem) {
  // The text is read through a memory BIO. Text over 1 MiB is refused with the same message as
  // undecodable PEM.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio || pem.size() > (1u << 20)) return base::Fail("unable to decode public key");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Reads only the first PEM block, whatever its label. Its name and header are freed at once, and
  // owned frees the DER body on return.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return base::Fail("unable to decode public key");
  }
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(data, [](unsigned char* p) { OPENSSL_free(p); });
  OPENSSL_free(name);
  OPENSSL_free(header);

  LoadedKey out;
  char* rest = nullptr;
  // The memory BIO now holds only the text after the first block. Its length, with surrounding
  // whitespace trimmed, goes into trailing for the caller to judge and is not an error here.
  long rest_len = BIO_get_mem_data(bio.get(), &rest);
  std::string_view tail(rest ? rest : "", rest_len > 0 ? static_cast<std::size_t>(rest_len) : 0);
  while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.front()))) tail.remove_prefix(1);
  while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.back()))) tail.remove_suffix(1);
  out.trailing = tail.size();

  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  // The DER must parse as a public key and be consumed exactly; bytes left over after the key fail
  // the load.
  if (!key || p != data + len) {
    EVP_PKEY_free(key);
    return base::Fail(fmt::format("unable to parse public key: {}", key ? "trailing data after key" : OpenSSLError()));
  }
  out.key = PublicKey(key);
  return out;
}

base::Status CheckVerifierKey(const PublicKey& key) {
  if (!key) return base::Fail("no public key");
  if (!EVP_PKEY_is_a(key.get(), "EC")) return base::Fail("unsupported public key type: only ECDSA keys are accepted");
  char group[64] = {0};
  std::size_t glen = 0;
  // OpenSSL names the P-256 curve prime256v1. Any other group, or a failure to read the name, is
  // refused.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::string_view(group, glen) != "prime256v1") {
    ERR_clear_error();
    return base::Fail("unsupported elliptic curve: only P-256 keys are accepted");
  }
  return base::Ok();
}

// The DSSE pre-authentication encoding, with lengths as decimal byte counts: type "t" with payload
// "ab" gives "DSSEv1 1 t 2 ab". This text is what the envelope signature covers.
std::string PAE(std::string_view type, std::string_view payload) {
  return fmt::format("DSSEv1 {} {} {} ", type.size(), type, payload.size()).append(payload);
}

base::Result<VerificationResult> Verify(const Bundle& b, std::string_view artifact, const PublicKey& key) {
  if (auto st = CheckVerifierKey(key); !st) return base::Fail(st.error());
  // Certificate-based bundles are refused outright; only a bundle declaring a public key is
  // checked against the supplied key.
  if (!b.has_public_key || b.has_certificate) {
    return base::Fail("bundle is not signed with a public key; certificates are not trusted");
  }
  VerificationResult r;
  r.media_type = b.media_type;
  r.key_hint = b.key_hint;
  if (b.message_signature) {
    const MessageSignature& m = *b.message_signature;
    // A message signature covers the artifact bytes themselves. The carried digest must then name
    // SHA2_256 and equal the raw SHA-256 of the artifact.
    if (auto st = VerifySignature(key, m.signature, artifact); !st) return base::Fail(st.error());
    if (m.digest_algorithm.empty()) return base::Fail("message signature carries no artifact digest");
    if (m.digest_algorithm != "SHA2_256") {
      return base::Fail(fmt::format("unsupported message digest algorithm '{}'", m.digest_algorithm));
    }
    if (m.digest != Sha256(artifact)) return base::Fail("message digest does not match the artifact");
    return r;
  }
  if (!b.dsse_envelope) return base::Fail("bundle has no signature content");
  const Envelope& e = *b.dsse_envelope;
  if (e.signatures.size() != 1) return base::Fail("DSSE envelope must carry exactly one signature");
  // The signature first: nothing in the payload is read before it is known to be signed.
  if (auto st = VerifySignature(key, e.signatures[0].sig, PAE(e.payload_type, e.payload)); !st) {
    return base::Fail(st.error());
  }
  // The key id and the hint are compared only when both are non-empty; if either is empty, the
  // signature stands.
  if (!b.key_hint.empty() && !e.signatures[0].keyid.empty() && b.key_hint != e.signatures[0].keyid) {
    return base::Fail("DSSE key id does not match the bundle's key hint");
  }
  if (e.payload_type != kInTotoPayloadType) {
    return base::Fail(fmt::format("unsupported DSSE payload type '{}'", e.payload_type));
  }
  if (auto st = CheckStatement(e.payload, artifact, r.statement); !st) return base::Fail(st.error());
  return r;
}

// verifiedTimestamps is always written empty, and a statement that fails to reparse becomes null.
// The replace handler turns invalid UTF-8 into replacement characters instead of throwing.
std::string VerificationResult::ToJSON() const {
  Json j = Json::object();
  j["mediaType"] = media_type;
  j["signature"] = {{"publicKeyId", key_hint}};
  if (!statement.empty()) {
    try {
      j["statement"] = Json::parse(statement);
    } catch (const std::exception&) {
      j["statement"] = nullptr;
    }
  }
  j["verifiedTimestamps"] = Json::array();
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvane::sigstore
