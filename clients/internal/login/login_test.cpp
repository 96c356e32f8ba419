/*
 * Tests the client-certificate login lookup against leaf certificates issued by two throwaway CAs.
 * The suite makes both CAs and every leaf once, in a temporary folder named per process. Each test
 * then gets its own home folder as the XDG base, so an automatic key pair one test writes stays
 * away from the others. CertificateMatching drives IsCertMatch through a table of cases. The store
 * tests wrap identities in a FakeStore, and the fetch tests check the order: given files, then the
 * automatic pair, then the store search.
 */
#include "clients/internal/login/login.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/xdg/xdg.h"
#include "tests/fixtures/softhsm/softhsm.h"

namespace corvane::clients::login {
namespace {
namespace fs = std::filesystem;

using testsofthsm::LeafOptions;

// Builds filter criteria from positional fields; each empty string leaves its check off, since
// IsCertMatch compares subject, authority key id and template only when the criteria set them.
CertFilterCriteria Crit(std::string issuer, std::string subject = "", std::string akid = "", std::string tmpl = "") {
  CertFilterCriteria c;
  c.issuer_common_name = std::move(issuer);
  c.subject_common_name = std::move(subject);
  c.auth_key_id = std::move(akid);
  c.template_id = std::move(tmpl);
  return c;
}

// Certificates from two CAs made with the openssl tool, one per shape the matching looks at.
class LoginTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The process id in the folder name gives concurrent runs of the
  // test binary separate folders.
  static void SetUpTestSuite() {
    dir_ = new std::string((fs::temp_directory_path() / ("clients-login-" + std::to_string(::getpid()))).string());
    auto ca = testsofthsm::MakeCa(*dir_ + "/ca", "Pellory Employee User Certificates");
    auto other = testsofthsm::MakeCa(*dir_ + "/other", "Someone Else");
    ASSERT_TRUE(ca && other);
    ca_ = new testsofthsm::Ca(*ca);
    other_ = new testsofthsm::Ca(*other);
    // A failed issue is reported but still yields an empty Files, so the remaining certificates
    // are made and only the cases using this one fail.
    auto issue = [](const testsofthsm::Ca& c, const std::string& name, LeafOptions o) {
      auto f = testsofthsm::Issue(c, name, o);
      EXPECT_TRUE(f.has_value()) << name << ": " << f.error().Message();
      return f ? *f : testsofthsm::Files{};
    };
    const std::string akid = "authorityKeyIdentifier=keyid";
    // Keyed by the names Cert and Id look up. ec and ed25519 differ from plain mainly in key
    // algorithm: one shows an EC key is accepted, the other that an Ed25519 key ends a store
    // search.
    files_ = new std::map<std::string, testsofthsm::Files>{
        {"plain", issue(*ca_, "plain", {.common_name = "alice"})},
        {"ec", issue(*ca_, "ec", {.key_algorithm = "p384", .common_name = "alice-ec"})},
        {"server-only", issue(*ca_, "server-only", {.common_name = "alice", .extensions = {"extendedKeyUsage=serverAuth"}})},
        {"no-eku", issue(*ca_, "no-eku", {.common_name = "alice", .extensions = {akid}})},
        {"other-issuer", issue(*other_, "other-issuer", {.common_name = "alice"})},
        {"template", issue(*ca_, "template",
                           {.common_name = "bob",
                            .extensions = {"extendedKeyUsage=clientAuth", akid,
                                           // SEQUENCE { OID 1.2.3.4, INTEGER 100 }
                                           "1.3.6.1.4.1.311.21.7=DER:300806032A0304020164"}})},
        {"bad-template", issue(*ca_, "bad-template",
                               {.common_name = "bob",
                                .extensions = {"extendedKeyUsage=clientAuth", akid, "1.3.6.1.4.1.311.21.7=DER:0500"}})},
        {"ed25519", issue(*ca_, "ed25519", {.key_algorithm = "ed25519", .common_name = "carol"})},
    };
  }
  // Removes the per-process folder, and with it every test's home folder.
  static void TearDownTestSuite() { fs::remove_all(*dir_); }

  // A home named after the running test, with data, config and system-config folders placed
  // beneath it, keeps files such as the automatic pair from reaching other tests.
  void SetUp() override {
    home_ = *dir_ + "/home-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    xdg::SetBaseDirsForTesting({home_, home_ + "/.local/share", home_ + "/.config", {home_ + "/etc"}});
  }
  // Clears the base-folder override that SetUp installed.
  void TearDown() override { xdg::ResetStateForTesting(); }

  // Reads only the leaf certificate and hands ownership to the returned wrapper, which frees it
  // with X509_free; IsCertMatch receives the raw pointer through get().
  static keygrove::Certificate Cert(const std::string& name) {
    FILE* f = std::fopen(files_->at(name).cert.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return keygrove::Certificate(x, X509_free);
  }
  // Loads certificate and key with an empty passphrase into the Identity shape a FakeStore holds.
  static identities::Identity Id(const std::string& name) {
    auto pair = keygrove::ReadCertificatePEM(files_->at(name).cert, files_->at(name).key, "");
    EXPECT_TRUE(pair.has_value()) << name;
    return identities::Identity{pair->first, pair->second, "test"};
  }
  // The CA's subject key identifier, which its certificates name as their authority key.
  static std::string CaKeyID() {
    FILE* f = std::fopen(ca_->cert.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x);
    std::string hex;
    // Uppercase hex, two digits per byte: bytes 0x0a 0xff give "0AFF". A case below replaces the
    // first byte with "00" to build an identifier that differs.
    for (int i = 0; i < ASN1_STRING_length(id); ++i) hex += fmt::format("{:02X}", ASN1_STRING_get0_data(id)[i]);
    X509_free(x);
    return hex;
  }

  // Set once in SetUpTestSuite and then only read by the tests.
  static inline std::string* dir_ = nullptr;
  static inline testsofthsm::Ca *ca_ = nullptr, *other_ = nullptr;
  static inline std::map<std::string, testsofthsm::Files>* files_ = nullptr;
  std::string home_;
};

// Each row gives a certificate, criteria and the expected result. The rows cover these points: an
// empty issuer never matches, and serverAuth-only or no extended key usage fails. Subject names
// compare ignoring case. An authority key id or template the certificate lacks, or holds in
// another form, fails.
TEST_F(LoginTest, CertificateMatching) {
  const std::string issuer = "pellory employee USER certificates";  // compared ignoring case
  struct Case {
    std::string cert;
    CertFilterCriteria criteria;
    bool match;
  } cases[] = {
      {"plain", Crit(issuer), true},
      {"plain", Crit(""), false},
      {"other-issuer", Crit(issuer), false},
      {"server-only", Crit(issuer), false},
      {"no-eku", Crit(issuer), false},
      {"plain", Crit(issuer, "ALICE"), true},
      {"plain", Crit(issuer, "bob"), false},
      {"plain", Crit(issuer, "", CaKeyID()), true},
      {"plain", Crit(issuer, "", "00" + CaKeyID().substr(2)), false},
      {"plain", Crit(issuer, "", "not-hex"), false},
      {"template", Crit(issuer, "", "", "1.2.3.4"), true},
      {"template", Crit(issuer, "", "", "1.2.3.5"), false},
      {"bad-template", Crit(issuer, "", "", "1.2.3.4"), false},
      {"plain", Crit(issuer, "", "", "1.2.3.4"), false},
  };
  for (const auto& c : cases) {
    // Cert reads the file again for each row, so no certificate object is shared between cases.
    EXPECT_EQ(IsCertMatch(Cert(c.cert).get(), c.criteria), c.match)
        << c.cert << " issuer=" << c.criteria.issuer_common_name << " subject=" << c.criteria.subject_common_name
        << " akid=" << c.criteria.auth_key_id << " template=" << c.criteria.template_id;
  }
}

// Non-matching identities come first and two matching ones follow. ec is returned, so the search
// keeps store order and accepts an EC key. chain_der holds the leaf alone.
TEST_F(LoginTest, StoreSearchReturnsTheFirstMatchWithItsKey) {
  identities::FakeStore store({Id("server-only"), Id("other-issuer"), Id("ec"), Id("plain")});
  auto found = LoadCertificateByCommonName(Crit("Pellory Employee User Certificates"), store);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(keygrove::CommonName((*found)->leaf), "alice-ec");
  EXPECT_EQ((*found)->chain_der.size(), 1u);
  EXPECT_TRUE((*found)->key);

  auto none = LoadCertificateByCommonName(Crit("Nobody"), store);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A matching certificate without a key is an error, not a skip; the message names the issuer
  // criteria rather than the certificate's subject.
  identities::FakeStore keyless({identities::Identity{Cert("plain"), nullptr, "test"}});
  auto no_key = LoadCertificateByCommonName(Crit("Pellory Employee User Certificates"), keyless);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().Message(),
            "private key is not accessible for matched certificate 'Pellory Employee User Certificates'");
}

// One store that always holds a matching identity is used throughout, so each step shows which
// source wins.
TEST_F(LoginTest, FetchOrderFilesThenAutomaticPairThenStore) {
  identities::FakeStore store({Id("plain")});
  const std::vector<CertFilterCriteria> criteria = {Crit("Pellory Employee User Certificates")};

  // Both paths given: used as they are.
  AuthMethod m = FetchAuthMethod("/c.pem", "/k.pem", criteria, &store);
  EXPECT_EQ(m.cert_path, "/c.pem");
  EXPECT_EQ(m.key_path, "/k.pem");
  EXPECT_FALSE(m.cert);

  // Only a key path: no automatic pair, so the store is searched.
  m = FetchAuthMethod("", "/k.pem", criteria, &store);
  EXPECT_TRUE(m.cert_path.empty());
  ASSERT_TRUE(m.cert);
  EXPECT_EQ(keygrove::CommonName(m.cert->leaf), "alice");

  // The automatic pair, also when the given certificate is that file spelled in another case.
  const std::string cfg = xdg::ConfigHomeDir();
  // The pair goes into this test's own config home from SetUp.
  fs::copy_file(files_->at("ec").cert, cfg + "/autologin-cert.pem");
  fs::copy_file(files_->at("ec").key, cfg + "/autologin-key.pem");
  std::string upper = cfg + "/AUTOLOGIN-CERT.PEM";
  // The given path differs from the automatic file only in case, and the key points elsewhere. The
  // result is still the automatic pair with its own key, so the name comparison ignores case.
  m = FetchAuthMethod(upper, "/elsewhere/k.pem", criteria, &store);
  EXPECT_EQ(m.cert_path, cfg + "/autologin-cert.pem");
  EXPECT_EQ(m.key_path, cfg + "/autologin-key.pem");
  EXPECT_FALSE(m.cert);

  // Without a store nothing more is found.
  fs::remove(cfg + "/autologin-key.pem");
  // With its key removed the automatic pair is incomplete, and a null store skips the store step,
  // so nothing is found.
  m = FetchAuthMethod("", "", criteria, nullptr);
  EXPECT_TRUE(m.cert_path.empty() && m.key_path.empty() && !m.cert);
}

// Both identities match the issuer. Carol's Ed25519 key is rejected as unsupported, and since a
// store error ends FetchAuthMethod's search, the second criteria, which would find alice, is never
// tried.
TEST_F(LoginTest, AnUnsupportedKeyEndsTheSearchEvenIfLaterCriteriaMatch) {
  identities::FakeStore store({Id("ed25519"), Id("plain")});
  const std::vector<CertFilterCriteria> criteria = {
      Crit("Pellory Employee User Certificates", "carol"),
      Crit("Pellory Employee User Certificates", "alice")};
  auto direct = LoadCertificateByCommonName(criteria[0], store);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().Message(), "unsupported public key type for cert: ED25519");
  AuthMethod m = FetchAuthMethod("", "", criteria, &store);
  EXPECT_FALSE(m.cert);
  // The second criteria alone finds alice.
  m = FetchAuthMethod("", "", {criteria[1]}, &store);
  ASSERT_TRUE(m.cert);
}

}  // namespace
}  // namespace corvane::clients::login
