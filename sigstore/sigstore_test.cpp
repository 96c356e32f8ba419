/*
 * Tests the base64 decoder, the DSSE pre-authentication encoding and the bundle parser on fixed
 * inputs, then exercises Verify and key loading with real signatures. The OpenSSLTest fixture
 * shells out to the openssl command line to make two P-256 key pairs, "a" and "b", and signs data
 * with them. It builds JSON bundles around those signatures; tests parse them, verify them, then
 * change one field of a copy at a time to show which check refuses it and with what message.
 */
#include "sigstore/sigstore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/fixtures/yamuxpeer/process.h"

namespace corvane::sigstore {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Standard padded base64 encoder used to build bundle fields. Each full 3-byte group becomes a
// 24-bit value split into four 6-bit indices. A 5-byte input, for example, encodes bytes 0–2 in
// the loop; it stops at i=3 because 3+2 is not below 5, and the two leftover bytes yield three
// characters and one '='.
std::string Base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One leftover byte carries 8 bits, so two characters and two '=' follow; two leftover bytes
  // carry 16 bits, so three characters and one '='.
  if (in.size() - i == 1) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// Declared ahead so the fixture's helpers can call it before its definition further down.
std::string Sha256(std::string_view s);

TEST(Base64Test, BothAlphabetsWithOrWithoutPadding) {
  std::string bytes = "\xfb\xff\xbe hello";
  // The same input in the standard and URL-safe alphabets must give identical bytes, including the
  // high bytes that use the '+'/'-' and '/'/'_' digits.
  for (const char* t : {"+/++IGhlbGxv", "-_--IGhlbGxv"}) {
    auto d = DecodeBase64(t);
    ASSERT_TRUE(d) << t;
    EXPECT_EQ(*d, bytes);
  }
  EXPECT_EQ(*DecodeBase64("aGVsbG8gd29ybGQ="), "hello world");
  // Padding is optional: the same text without its '=' decodes to the same result.
  EXPECT_EQ(*DecodeBase64("aGVsbG8gd29ybGQ"), "hello world");
  EXPECT_EQ(*DecodeBase64(""), "");
  // Refused: a lone character, a symbol outside both alphabets, excess padding, bare padding and
  // padding in mid-text, among others.
  for (const char* bad : {"a", "aGVsbG8*", "aGVsbG8gd29ybGR=", "aGVsbA===", "=", "aG=Vs"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

TEST(DsseTest, PreAuthenticationEncodingMatchesTheProtocolVector) {
  // PAE writes the byte lengths in decimal: 29 for the type and 11 for the payload. An empty type
  // still gets its "0" and both separating spaces, hence the double space.
  EXPECT_EQ(PAE("http://example.com/HelloWorld", "hello world"),
            "DSSEv1 29 http://example.com/HelloWorld 11 hello world");
  EXPECT_EQ(PAE("", "{}"), "DSSEv1 0  2 {}");
}

// Each case pairs a JSON text with a fragment expected in the error, or an empty string when the
// text must parse. The last check matches on substrings, so the messages may carry more context.
TEST(BundleTest, ParseRefusesMalformedBundles) {
  const std::string ms =
      R"("messageSignature":{"messageDigest":{"algorithm":"SHA2_256","digest":"AA=="},"signature":"MEQ="})";
  const std::string env = R"("dsseEnvelope":{"payload":"e30=","payloadType":"x","signatures":[{"sig":"MEQ="}]})";
  const std::string key = R"("verificationMaterial":{"publicKey":{"hint":"h"}})";
  const std::string v2 = R"("mediaType":"application/vnd.dev.sigstore.bundle+json;version=0.2")";
  struct Case {
    std::string json;
    const char* error;  // empty: parses
  } cases[] = {
      {"{" + v2 + "," + key + "," + ms + "}", ""},
      {"{" + v2 + "," + key + "," + env + "}", ""},
      {R"({"media_type":"application/vnd.dev.sigstore.bundle.v0.3+json","verification_material":{"public_key":{}},)"
       R"("message_signature":{"signature":"MEQ"}})",
       ""},
      {"not json", "invalid bundle JSON"},
      {"[]", "bundle is not a JSON object"},
      {R"({"mediaType":"application/vnd.dev.sigstore.bundle.v0.4+json",)" + key + "," + ms + "}",
       "unsupported bundle media type"},
      {"{" + v2 + "," + ms + "}", "bundle has no verification material"},
      {"{" + v2 + "," + key + "}", "exactly one of a message signature or a DSSE envelope"},
      {"{" + v2 + "," + key + "," + ms + "," + env + "}", "exactly one of a message signature or a DSSE envelope"},
      {"{" + v2 + R"(,"verificationMaterial":{"publicKey":{},"certificate":{"rawBytes":"AA=="}},)" + ms + "}",
       "exactly one of a public key or a certificate"},
      {"{" + v2 + R"(,"verificationMaterial":{"certificate":{"rawBytes":"AA=="}},)" + ms + "}", ""},
      {"{" + v2 + "," + key + R"(,"dsseEnvelope":{"payload":"e30=","signatures":[]}})", "exactly one signature"},
      {"{" + v2 + "," + key + R"(,"messageSignature":{"signature":"!!"}})", "messageSignature.signature"},
      {"{" + v2 + "," + key + R"(,"messageSignature":{"signature":7}})", "is not a string"},
      {"{" + v2 + "," + key + R"(,"messageSignature":{"signature":""}})", "message signature is empty"},
  };
  for (const auto& c : cases) {
    auto b = ParseBundle(c.json);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(b) << c.json << " -> " << b.error().Message();
      continue;
    }
    ASSERT_FALSE(b) << c.json;
    EXPECT_NE(b.error().Message().find(c.error), std::string::npos) << c.json << " -> " << b.error().Message();
  }
}

// Keys and signatures made with the openssl command line.
class OpenSSLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the directory name keeps concurrently running test binaries from sharing
    // key files. TearDown deletes the whole directory.
    dir_ = fs::temp_directory_path() / ("sigstore-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const char* name : {"a", "b"}) {
      ASSERT_TRUE(fixtures::RunCommand({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                                        Path(std::string(name) + ".key")}));
      ASSERT_TRUE(fixtures::RunCommand({"openssl", "ec", "-in", Path(std::string(name) + ".key"), "-pubout", "-out",
                                        Path(std::string(name) + ".pub")}));
    }
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& n) { return (dir_ / n).string(); }
  std::string Read(const std::string& n) {
    std::ifstream in(Path(n), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteFile(const std::string& n, std::string_view data) { std::ofstream(Path(n), std::ios::binary) << data; }
  // The DER signature of the openssl tool over the bytes.
  std::string Sign(const std::string& key, std::string_view data) {
    WriteFile("data", data);
    // "openssl dgst -sha256 -sign" hashes the data with SHA-256 and writes a DER ECDSA signature.
    // That matches what Verify checks for both message signatures and DSSE envelopes.
    EXPECT_TRUE(fixtures::RunCommand(
        {"openssl", "dgst", "-sha256", "-sign", Path(key + ".key"), "-out", Path("sig"), Path("data")}));
    return Read("sig");
  }
  PublicKey Key(const std::string& name) {
    auto k = LoadPublicKeyPEM(Read(name + ".pub"));
    EXPECT_TRUE(k) << k.error().Message();
    return k->key;
  }
  std::string MessageBundle(std::string_view artifact, const std::string& signer) {
    // The empty timestampVerificationData entry shows that extra verification material does not
    // stop parsing. The digest is raw SHA-256 bytes, base64-encoded.
    Json b = {{"mediaType", "application/vnd.dev.sigstore.bundle+json;version=0.2"},
              {"verificationMaterial", {{"publicKey", Json::object()}, {"timestampVerificationData", Json::object()}}},
              {"messageSignature",
               {{"messageDigest", {{"algorithm", "SHA2_256"}, {"digest", Base64(Sha256(artifact))}}},
                {"signature", Base64(Sign(signer, artifact))}}}};
    return b.dump();
  }
  std::string DsseBundle(const std::string& statement, const std::string& signer, std::string type) {
    Json b = {{"mediaType", "application/vnd.dev.sigstore.bundle.v0.3+json"},
              {"verificationMaterial", {{"publicKey", Json::object()}}},
              {"dsseEnvelope",
               {{"payload", Base64(statement)},
                {"payloadType", type},
                {"signatures", {{{"sig", Base64(Sign(signer, PAE(type, statement)))}}}}}}};
    return b.dump();
  }
  static std::string Statement(std::string_view subject) {
    Json s = {{"_type", "https://in-toto.io/Statement/v1"},
              {"subject", {{{"name", "m"}, {"digest", {{"sha256", HexOf(Sha256(subject))}}}}}},
              {"predicateType", "https://example.invalid/p"}};
    return s.dump();
  }
  static std::string HexOf(std::string_view b) {
    std::string out;
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
  }
  fs::path dir_;
};

std::string Sha256(std::string_view s) {
  unsigned char md[32];
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), s.data(), s.size());
  unsigned int n = 0;
  // EVP_DigestFinal_ex sets n to the digest length, 32 for SHA-256, which sizes the returned
  // string.
  EVP_DigestFinal_ex(ctx.get(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

TEST_F(OpenSSLTest, MessageSignatureIsBoundToTheArtifactAndKey) {
  const std::string manifest = R"({"version":"2.4.0","operations":[]})";
  auto bundle = ParseBundle(MessageBundle(manifest, "a"));
  ASSERT_TRUE(bundle) << bundle.error().Message();
  auto ok = Verify(*bundle, manifest, Key("a"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(ok->ToJSON().find("\"mediaType\":\"application/vnd.dev.sigstore.bundle+json;version=0.2\""),
            std::string::npos);

  std::string changed = manifest;
  // Flipping the low bit of index 3 turns 'e' into 'd'. The expected message shows the signature
  // check fails before any digest comparison is reached.
  changed[3] ^= 1;
  EXPECT_EQ(Verify(*bundle, changed, Key("a")).error().Message(), "signature verification failed");
  EXPECT_EQ(Verify(*bundle, manifest, Key("b")).error().Message(), "signature verification failed");

  // The digest that travels beside the signature must be the artifact's.
  Bundle no_digest = *bundle;
  // Clearing only the algorithm is enough to count as no digest, even though the digest bytes
  // remain.
  no_digest.message_signature->digest_algorithm.clear();
  EXPECT_EQ(Verify(no_digest, manifest, Key("a")).error().Message(), "message signature carries no artifact digest");
  Bundle other_digest = *bundle;
  // The signature is still valid over the manifest, so here the digest comparison itself is what
  // fails.
  other_digest.message_signature->digest = Sha256("other");
  EXPECT_EQ(Verify(other_digest, manifest, Key("a")).error().Message(), "message digest does not match the artifact");
  Bundle garbage_sig = *bundle;
  // A truncated DER sequence must fail cleanly rather than verify.
  garbage_sig.message_signature->signature = "\x30\x02\x01";
  EXPECT_FALSE(Verify(garbage_sig, manifest, Key("a")));
  Bundle with_cert = *bundle;
  // The parser accepts certificate bundles, but Verify must still refuse them.
  with_cert.has_certificate = true;
  EXPECT_FALSE(Verify(with_cert, manifest, Key("a")));
}

TEST_F(OpenSSLTest, DsseEnvelopeMustNameTheArtifact) {
  const std::string manifest = R"({"version":"2.4.0"})";
  const std::string type = "application/vnd.in-toto+json";
  auto good = ParseBundle(DsseBundle(Statement(manifest), "a", type));
  ASSERT_TRUE(good);
  auto r = Verify(*good, manifest, Key("a"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->ToJSON().find("\"_type\":\"https://in-toto.io/Statement/v1\""), std::string::npos);

  // The envelope signature is still valid; only the subject's digest fails to match "another
  // file".
  EXPECT_EQ(Verify(*good, "another file", Key("a")).error().Message(),
            "artifact digest does not match any subject of the in-toto statement");
  EXPECT_EQ(Verify(*good, manifest, Key("b")).error().Message(), "signature verification failed");
  // A signed envelope of another type, even with the manifest as its payload.
  auto raw = ParseBundle(DsseBundle(manifest, "a", "application/json"));
  ASSERT_TRUE(raw);
  // The payload type is checked before the payload is read as a statement, so a validly signed
  // non-in-toto envelope is refused by type.
  EXPECT_EQ(Verify(*raw, manifest, Key("a")).error().Message(), "unsupported DSSE payload type 'application/json'");
  // The payload type is signed too.
  Bundle retyped = *raw;
  retyped.dsse_envelope->payload_type = type;
  // With the accepted type substituted, PAE no longer matches what was signed.
  EXPECT_EQ(Verify(retyped, manifest, Key("a")).error().Message(), "signature verification failed");
  auto not_statement = ParseBundle(DsseBundle(R"({"_type":"x","subject":[]})", "a", type));
  ASSERT_TRUE(not_statement);
  // A payload with a wrong _type is refused as not a statement, even though it is signed and its
  // type is accepted.
  EXPECT_EQ(Verify(*not_statement, manifest, Key("a")).error().Message(), "payload is not an in-toto statement");
}

TEST_F(OpenSSLTest, KeysMustBeP256PublicKeys) {
  // White space around the trailing text is not counted: trailing is the 20 characters of the
  // inner phrase.
  auto trailing = LoadPublicKeyPEM(Read("a.pub") + "\n  junk after the block \n");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->trailing, std::string("junk after the block").size());
  EXPECT_EQ(LoadPublicKeyPEM("no pem here").error().Message(), "unable to decode public key");
  // rfind at position 0 is a prefix test: the cause text after the colon is left unchecked.
  EXPECT_EQ(LoadPublicKeyPEM("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
                .error()
                .Message()
                .rfind("unable to parse public key: ", 0),
            0u);
  ASSERT_TRUE(
      fixtures::RunCommand({"openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", Path("c.key")}));
  ASSERT_TRUE(fixtures::RunCommand({"openssl", "ec", "-in", Path("c.key"), "-pubout", "-out", Path("c.pub")}));
  auto p384 = LoadPublicKeyPEM(Read("c.pub"));
  ASSERT_TRUE(p384);
  // A P-384 key loads as a PKIX key; only CheckVerifierKey refuses its curve.
  EXPECT_EQ(CheckVerifierKey(p384->key).error().Message(), "unsupported elliptic curve: only P-256 keys are accepted");
  EXPECT_TRUE(CheckVerifierKey(Key("a")));
}

}  // namespace
}  // namespace corvane::sigstore
