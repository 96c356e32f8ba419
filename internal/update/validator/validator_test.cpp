/*
 * Tests the validators: ManifestValidator against a table of hash texts, the built-in key and
 * CosignValidator's early refusals, and CosignValidator side by side with a Sigstore JavaScript
 * peer run under node. The peer tests skip when node or the peer's modules are absent. Each peer
 * test makes fresh P-256 keys "a" and "b" in a per-process scratch folder and removes the folder
 * afterwards.
 */
#include "internal/update/validator/validator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fixtures/yamuxpeer/process.h"

namespace corvane::update::validator {
namespace {

namespace fs = std::filesystem;

TEST(ManifestValidatorTest, ChecksTheArtifactAgainstTheManifestHash) {
  const std::string artifact = "artifact bytes";
  const std::string sum = selfupdate::SHA256Hex(artifact);
  std::string upper = sum;
  // upper is sum with every letter upper-cased; its passing case shows the comparison ignores
  // case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string hash;
    std::string error;  // empty: passes
  } cases[] = {
      {sum, ""},
      {upper, ""},
      {sum + "trailing text", ""},
      {sum.substr(0, 63), "unable to verify file 'app-2.tar.gz': incorrect checksum file format"},
      {selfupdate::SHA256Hex("x"), "unable to verify file 'app-2.tar.gz': expected \""},
      {"", "no hash was set for validation of app-2.tar.gz"},
  };
  // Each case gets a fresh validator. Expected errors are compared as prefixes, so "expected \""
  // matches whatever the message adds after it.
  for (const auto& c : cases) {
    ManifestValidator v;
    v.UniqueFilename = "manifest-app-linux.json";
    v.HashSHA256 = c.hash;
    // The argument is ignored; the name always comes from UniqueFilename.
    EXPECT_EQ(v.GetValidationAssetName("app-2.tar.gz"), "manifest-app-linux.json");
    auto st = v.Validate("app-2.tar.gz", artifact, "ignored");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.hash << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.hash;
      EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << st.error().Message();
    }
  }
}

TEST(CosignValidatorTest, BuiltInKeyLoadsAndRefusesForeignBundles) {
  // The default argument selects the built-in key, so a defect in it would abort the test binary
  // rather than fail this assertion.
  auto key = PublicCosignKey();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(sigstore::CheckVerifierKey(*key));
  // This pins the built-in key's length, so any change to that key shows up here.
  EXPECT_EQ(EmbeddedCosignKey().size(), 178u);

  CosignValidator v;
  v.UniqueFilename = "manifest-app-linux.json.sigstore";
  EXPECT_EQ(v.GetValidationAssetName("manifest-app-linux.json"), "manifest-app-linux.json.sigstore");
  // KeyPEM is empty, but the bundle fails to parse first, so the key plays no part in this error.
  auto junk = v.Validate("manifest-app-linux.json", "{}", "{not json");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message().rfind("unable to unmarshal bundle: ", 0), 0u) << junk.error().Message();

  // A non-empty KeyPEM that does not load returns an error instead of aborting. The bundle here
  // parses, so the key stage is the one that fails, and its message is compared exactly.
  v.KeyPEM = "not a key";
  auto bad_key = v.Validate("m", "{}",
                            R"({"mediaType":"application/vnd.dev.sigstore.bundle+json;version=0.2",)"
                            R"("verificationMaterial":{"publicKey":{}},"messageSignature":{"signature":"MEQ="}})");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().Message(), "unable to load signature verifier: unable to decode public key");
}

// Bundles made and checked by the Sigstore JavaScript libraries.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = fs::path(fixtures::SourceDir()) / "internal/update/validator/testdata/sigstore-peer";
    // Both modules are needed: sign for making bundles, verify for the peer's verdict.
    if (!fs::exists(peer_ / "node_modules/@sigstore/sign") || !fs::exists(peer_ / "node_modules/@sigstore/verify")) {
      GTEST_SKIP() << "Sigstore peer modules missing: run scripts/install-deps.sh (npm ci in " << peer_.string() << ")";
    }
    if (::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    dir_ = fs::temp_directory_path() / ("validator-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const char* name : {"a", "b"}) {
      // Each key is made three ways: the EC private key, a PKCS#8 copy that the peer signs with,
      // and the public PEM that both verifiers check against.
      ASSERT_TRUE(fixtures::RunCommand({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                                        Path(std::string(name) + ".key")}));
      ASSERT_TRUE(fixtures::RunCommand({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in",
                                        Path(std::string(name) + ".key"), "-out", Path(std::string(name) + ".p8")}));
      ASSERT_TRUE(fixtures::RunCommand({"openssl", "ec", "-in", Path(std::string(name) + ".key"), "-pubout", "-out",
                                        Path(std::string(name) + ".pub")}));
    }
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Path(const std::string& n) const { return (dir_ / n).string(); }
  std::string Read(const std::string& n) const {
    std::ifstream in(Path(n), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteFile(const std::string& n, std::string_view data) const {
    std::ofstream(Path(n), std::ios::binary) << data;
  }
  // The peer's standard output for one command.
  std::string Peer(std::vector<std::string> args) const {
    // The command and its arguments follow the peer script, so each call runs one peer command.
    args.insert(args.begin(), {"node", (peer_ / "peer.js").string()});
    auto p = fixtures::Subprocess::Start(args, {}, false);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return "";
    std::string out;
    // Lines are collected until WaitLine fails, either at the end of output or after 60 seconds
    // without a line.
    for (;;) {
      auto line = (*p)->WaitLine("", std::chrono::seconds(60));
      if (!line) break;
      out += *line;
    }
    return out;
  }
  std::string SignMessage(const std::string& key, const std::string& artifact_file) const {
    return Peer({"sign-message", Path(key + ".p8"), Path(artifact_file), "corvane-test"});
  }
  std::string SignDsse(const std::string& key, const std::string& subject_file) const {
    return Peer({"sign-dsse", Path(key + ".p8"), Path(subject_file), "manifest-app-linux.json"});
  }
  // The peer's verdict and ours on one bundle.
  std::pair<std::string, base::Status> Both(const std::string& bundle, const std::string& manifest,
                                            const std::string& key) const {
    // Both verifiers read the same two files, which each call overwrites.
    WriteFile("bundle.json", bundle);
    WriteFile("check.json", manifest);
    std::string theirs = Peer({"verify", Path(key + ".pub"), Path("bundle.json"), Path("check.json")});
    CosignValidator v;
    v.UniqueFilename = "manifest-app-linux.json.sigstore";
    // Setting KeyPEM makes the validator use this test key, not the built-in one.
    v.KeyPEM = Read(key + ".pub");
    return {theirs, v.Validate("manifest-app-linux.json", manifest, bundle)};
  }

  fs::path peer_;
  fs::path dir_;
};

TEST_F(PeerTest, BundlesOfThePeerVerifyAndTamperingIsRefusedByBoth) {
  const std::string manifest = R"({"version":"2.4.0","operations":[{"type":"STOP_WATCHDOG"}]})";
  WriteFile("manifest.json", manifest);
  const std::string message = SignMessage("a", "manifest.json");
  // These checks confirm the peer made each bundle form before any verdict is compared.
  ASSERT_NE(message.find("\"messageSignature\""), std::string::npos) << message;
  const std::string dsse = SignDsse("a", "manifest.json");
  ASSERT_NE(dsse.find("\"dsseEnvelope\""), std::string::npos) << dsse;

  // Both bundle forms from the same key and manifest must pass in both verifiers.
  for (const auto& bundle : {message, dsse}) {
    auto [theirs, ours] = Both(bundle, manifest, "a");
    EXPECT_EQ(theirs, "ok");
    EXPECT_TRUE(ours) << ours.error().Message();
  }

  std::string changed = manifest;
  // "2.4.0" becomes "3.4.0", a change of exactly one byte.
  changed[changed.find("2.4.0")] = '3';
  std::string flipped_sig = message;
  // find returns the start of the 13-character pattern; adding 20 lands 7 characters into the
  // base64 signature value.
  auto at = flipped_sig.find("\"signature\":\"") + 20;
  // Switching between 'A' and 'B' always changes the character, whatever it was.
  flipped_sig[at] = flipped_sig[at] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string bundle;
    std::string manifest;
    std::string key;
  } cases[] = {
      {"one byte of the manifest changed", message, changed, "a"},
      {"another key", message, manifest, "b"},
      {"a changed signature", flipped_sig, manifest, "a"},
      {"DSSE with another key", dsse, manifest, "b"},
      {"DSSE of another manifest", dsse, changed, "a"},
  };
  for (const auto& c : cases) {
    auto [theirs, ours] = Both(c.bundle, c.manifest, c.key);
    // Every case parses and loads its key, so our refusal must come from the verify stage itself.
    ASSERT_FALSE(ours) << c.what;
    EXPECT_EQ(ours.error().Message().rfind("unable to verify manifest: ", 0), 0u)
        << c.what << ": " << ours.error().Message();
    // The JavaScript verifier checks the envelope's signature but leaves the statement's
    // subject to its caller, so a DSSE bundle for another file passes there.
    if (std::string_view(c.what) == "DSSE of another manifest") {
      EXPECT_EQ(theirs, "ok") << "the peer binds the subject after all; make this case agree";
    } else {
      EXPECT_EQ(theirs.rfind("fail", 0), 0u) << c.what << ": " << theirs;
    }
  }
}

}  // namespace
}  // namespace corvane::update::validator
