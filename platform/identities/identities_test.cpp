/*
 * Tests the PKCS#11 and file stores. A SoftHSM token with a PIN is set up once per suite: a CA
 * made with the openssl tool, RSA-2048 and P-384 identities imported into the token, and a server
 * certificate. The PKCS#11 tests cover PIN handling, the p11-kit configured modules, mutual TLS
 * against openssl s_server with one signature scheme allowed at a time, and a server refusing a
 * client with no certificate. The file-store test builds a folder holding a PKCS#12 file, a
 * combined PEM, a certificate-only PEM, a text file and a link.
 */
#include "platform/identities/identities.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/httpclient.h"
#include "base/testing/childprocess.h"
#include "tests/fixtures/softhsm/softhsm.h"

namespace corvane::identities {
namespace {
namespace fs = std::filesystem;

std::string Read(const std::string& p) { return testsofthsm::ReadFile(p); }

std::string CommonName(const keygrove::Certificate& c) { return keygrove::CommonName(c); }

// One SoftHSM token with an RSA-2048 and a P-384 identity, certificates from a CA made with
// the openssl tool, and a server certificate from the same CA for openssl s_server.
class PKCS11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without SoftHSM nothing is built, and SetUp skips every test.
    if (testsofthsm::ModulePath().empty()) return;
    // The process id in the folder name keeps test runs that happen at the same time apart.
    dir_ = new std::string((fs::temp_directory_path() / ("identities-test-" + std::to_string(::getpid()))).string());
    auto ca = testsofthsm::MakeCa(*dir_, "Identity Test CA");
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    ca_ = new testsofthsm::Ca(*ca);
    auto token = testsofthsm::Token::Create(*dir_ + "/hsm", "corvane-test", "1234");
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    // The token and the other suite objects are kept through raw pointers for the whole process;
    // TearDownTestSuite removes only the folder.
    token_ = token->release();
    auto rsa = testsofthsm::Issue(*ca_, "rsa", {.key_algorithm = "rsa", .common_name = "alice-rsa"});
    auto ec = testsofthsm::Issue(*ca_, "ec", {.key_algorithm = "p384", .common_name = "alice-ec"});
    auto srv = testsofthsm::Issue(*ca_, "server", {.key_algorithm = "p256", .common_name = "127.0.0.1",
                                                   .extensions = {"extendedKeyUsage=serverAuth",
                                                                  "subjectAltName=IP:127.0.0.1"}});
    ASSERT_TRUE(rsa && ec && srv);
    rsa_ = new testsofthsm::Files(*rsa);
    ec_ = new testsofthsm::Files(*ec);
    server_ = new testsofthsm::Files(*srv);
    // The ids "01" and "02" become the CKA_ID that the store uses to pair each private key with
    // its certificate.
    ASSERT_TRUE(token_->Import(*rsa_, "01", "rsa"));
    ASSERT_TRUE(token_->Import(*ec_, "02", "ec"));
  }
  static void TearDownTestSuite() {
    if (dir_) fs::remove_all(*dir_);
  }
  void SetUp() override {
    if (testsofthsm::ModulePath().empty()) GTEST_SKIP() << "SoftHSM (softhsm2) is not installed";
  }

  // Returns an empty list on failure, so the Find calls that follow report which identity is
  // missing.
  static std::vector<Identity> Load(const std::string& pin) {
    auto store = NewPKCS11Store({.modules = {testsofthsm::ModulePath()}, .pin = pin});
    EXPECT_TRUE(store.has_value());
    auto ids = (*store)->Identities();
    EXPECT_TRUE(ids.has_value()) << ids.error().Message();
    return ids ? *ids : std::vector<Identity>{};
  }

  static Identity Find(const std::vector<Identity>& ids, const std::string& cn) {
    for (const auto& id : ids) {
      if (CommonName(id.cert) == cn) return id;
    }
    ADD_FAILURE() << "no identity " << cn;
    // A default Identity lets the test go on after the recorded failure.
    return {};
  }

  static inline std::string* dir_ = nullptr;
  static inline testsofthsm::Ca* ca_ = nullptr;
  static inline testsofthsm::Token* token_ = nullptr;
  static inline testsofthsm::Files *rsa_ = nullptr, *ec_ = nullptr, *server_ = nullptr;
};

// A token's login holds for the whole process once made, so this test runs first and tries
// the refused ways before the right PIN.
TEST_F(PKCS11Test, ListsTheTokenIdentitiesOnlyWithTheRightPIN) {
  // Private keys stay hidden without a login: no identities, and a wrong PIN is an error.
  auto none = NewPKCS11Store({.modules = {testsofthsm::ModulePath()}});
  // With no PIN the store does not log in, so the token shows no private keys: an empty list and
  // no error.
  ASSERT_TRUE(none.has_value());
  auto got = (*none)->Identities();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->empty());
  auto wrong = NewPKCS11Store({.modules = {testsofthsm::ModulePath()}, .pin = "9999"});
  ASSERT_TRUE(wrong.has_value());
  auto refused = (*wrong)->Identities();
  ASSERT_FALSE(refused.has_value());
  // The message carries the PKCS#11 return code by name.
  EXPECT_NE(refused.error().Message().find("CKR_PIN_INCORRECT"), std::string::npos);
  // Asked again, the store does not offer the refused PIN a second time.
  refused = (*wrong)->Identities();
  ASSERT_FALSE(refused.has_value());
  // The second call stops at the store's refused set and does not call C_Login again.
  EXPECT_NE(refused.error().Message().find("refused before"), std::string::npos);

  // Load builds a new store, and that store has no refused PIN of its own.
  auto ids = Load("1234");
  ASSERT_EQ(ids.size(), 2u);
  // source is "pkcs11:" followed by the token label.
  EXPECT_EQ(ids[0].source, "pkcs11:corvane-test");
  for (const auto& id : ids) {
    ASSERT_TRUE(id.key);
    // The key's public half is the certificate's.
    EXPECT_EQ(EVP_PKEY_eq(id.key.get(), X509_get0_pubkey(id.cert.get())), 1);
  }
  Find(ids, "alice-rsa");
  Find(ids, "alice-ec");
}

TEST_F(PKCS11Test, ConfiguredModulesAreUsedWhenNoneIsNamed) {
  // SoftHSM registers itself with p11-kit; SOFTHSM2_CONF leads it to the test token.
  auto store = NewPKCS11Store({.pin = "1234"});
  ASSERT_TRUE(store.has_value());
  auto ids = (*store)->Identities();
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  Find(*ids, "alice-ec");
}

// The token signs what openssl s_server asks for: each case makes the server accept one
// signature scheme only, so a signature over the wrong hash or with the wrong padding fails
// the handshake.
TEST_F(PKCS11Test, MutualTLSAgainstOpensslServerSignsTheNegotiatedScheme) {
  auto ids = Load("1234");
  // Each case pins one scheme: the TLS 1.3 rsa_pss and TLS 1.2 RSA-PSS cases reach the token as
  // fully encoded blocks (CKM_RSA_X_509), RSA+SHA384 as a PKCS#1 v1.5 DigestInfo (CKM_RSA_PKCS),
  // and the ECDSA cases as a plain digest (CKM_ECDSA).
  struct Case {
    std::string cn;
    std::string version;
    std::string sigalgs;
  } cases[] = {
      {"alice-rsa", "-tls1_3", "rsa_pss_rsae_sha256"},
      {"alice-rsa", "-tls1_3", "rsa_pss_rsae_sha512"},
      {"alice-rsa", "-tls1_2", "RSA+SHA384"},
      {"alice-rsa", "-tls1_2", "RSA-PSS+SHA384"},
      {"alice-ec", "-tls1_3", "ecdsa_secp384r1_sha384"},
      {"alice-ec", "-tls1_2", "ECDSA+SHA512"},
      {"alice-ec", "-tls1_2", "ECDSA+SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn + " " + c.version + " " + c.sigalgs);
    // Port 0 lets the system pick a free port. "-Verify 1" with "-verify_return_error" makes the
    // server demand a client certificate from the test CA, and "-www" answers a GET with status
    // 200.
    auto server = base::testing::ChildProcess::Start(
        {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", server_->cert, "-key", server_->key, "-CAfile",
         ca_->cert, "-Verify", "1", "-verify_return_error", "-client_sigalgs", c.sigalgs, c.version, "-www"});
    // An empty line means the server never reported that it was accepting connections.
    std::string line = server->WaitForLine("ACCEPT");
    ASSERT_FALSE(line.empty()) << server->Output();
    Identity id = Find(ids, c.cn);
    base::HttpClientOptions o;
    o.system_roots = false;
    o.ca_pem = ca_->cert_pem;
    // The certificate comes from its file and the private half from the token.
    o.client_cert_pem = Read(c.cn == "alice-rsa" ? rsa_->cert : ec_->cert);
    o.client_key = id.key;
    o.timeout = std::chrono::seconds(20);
    base::HttpClient client(o);
    // The text after the first space of the ACCEPT line is taken as the host and port.
    auto resp = client.Get(base::Context::Background(), "https://" + line.substr(line.find(' ') + 1) + "/");
    ASSERT_TRUE(resp.has_value()) << resp.error().Message() << "\n" << server->Output();
    EXPECT_EQ(resp->status, 200);
  }
}

TEST_F(PKCS11Test, WithoutTheClientKeyTheServerRefuses) {
  auto server = base::testing::ChildProcess::Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                                    server_->cert, "-key", server_->key, "-CAfile", ca_->cert,
                                                    "-Verify", "1", "-verify_return_error", "-tls1_3", "-www"});
  std::string line = server->WaitForLine("ACCEPT");
  ASSERT_FALSE(line.empty());
  base::HttpClientOptions o;
  o.system_roots = false;
  o.ca_pem = ca_->cert_pem;
  o.timeout = std::chrono::seconds(20);
  auto resp = base::HttpClient(o).Get(base::Context::Background(), "https://" + line.substr(line.find(' ') + 1) + "/");
  // Passes when the handshake fails or when the answer is anything but 200.
  EXPECT_FALSE(resp.has_value() && resp->status == 200);
}

TEST(FileStore, ReadsPKCS12AndCombinedPEMFilesAndSkipsTheRest) {
  const std::string dir = (fs::temp_directory_path() / ("identities-files-" + std::to_string(::getpid()))).string();
  auto ca = testsofthsm::MakeCa(dir + "/ca", "Files CA");
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  auto a = testsofthsm::Issue(*ca, "a", {.key_algorithm = "p256", .common_name = "from-p12"});
  auto b = testsofthsm::Issue(*ca, "b", {.key_algorithm = "rsa", .common_name = "from-pem"});
  ASSERT_TRUE(a && b);
  fs::create_directories(dir + "/ids");
  // The PKCS#12 file is sealed with the pass phrase "secret", which the first store below uses.
  ASSERT_TRUE(testsofthsm::Run({"openssl", "pkcs12", "-export", "-in", a->cert, "-inkey", a->key, "-out", dir + "/ids/a.p12",
                   "-passout", "pass:secret"}));
  // Certificate and key go one after the other into a single PEM file.
  std::ofstream(dir + "/ids/b.pem") << Read(b->cert) << Read(b->key);
  std::ofstream(dir + "/ids/notes.txt") << "not an identity";
  // The certificate-only PEM has no key block, notes.txt has no known extension, and link.pem is a
  // link; all three are expected to be left out.
  std::ofstream(dir + "/ids/cert-only.pem") << Read(b->cert);
  fs::create_symlink(dir + "/ids/b.pem", dir + "/ids/link.pem");

  auto ids = NewFileStore(dir + "/ids", "secret")->Identities();
  ASSERT_TRUE(ids.has_value());
  // The order follows the sorted paths: a.p12 first, then b.pem.
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ(CommonName((*ids)[0].cert), "from-p12");
  EXPECT_EQ(CommonName((*ids)[1].cert), "from-pem");

  // A wrong pass phrase leaves the PKCS#12 file out.
  ids = NewFileStore(dir + "/ids", "wrong")->Identities();
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(CommonName((*ids)[0].cert), "from-pem");

  // A missing folder gives an empty list, not an error.
  EXPECT_TRUE(NewFileStore(dir + "/missing", "")->Identities()->empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::identities
