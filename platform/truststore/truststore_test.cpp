#include "platform/truststore/truststore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/process.h"
#include "base/testing/testca.h"
#include "base/tls.h"

namespace corvane::truststore {
namespace {

using base::testing::CertUse;
using base::testing::IssueCert;
using base::testing::MakeTestCa;

std::string Der(const std::string& pem) {
  auto ders = CertificatesFromPEM(pem);
  EXPECT_EQ(ders.size(), 1u);
  return ders.empty() ? std::string() : ders[0];
}

TEST(TrustStoreTest, VerifiesChainsAgainstTheirRootsOnly) {
  auto ca = MakeTestCa("Store Test CA");
  auto other = MakeTestCa("Other CA");
  auto leaf = IssueCert(ca, {"api.test", "127.0.0.1"}, CertUse::kServer);
  auto roots = Roots::FromPEM(ca.cert_pem + other.cert_pem);
  EXPECT_EQ(roots->Size(), 2u);

  auto chain = Verify(*roots, "api.test", {Der(leaf.cert_pem)});
  ASSERT_TRUE(chain) << chain.error().Message();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[1], Der(ca.cert_pem));

  struct Case {
    std::shared_ptr<const Roots> roots;
    std::string name;
    bool ok;
    bool unknown_authority;
    bool name_mismatch;
  };
  std::vector<Case> cases = {
      {Roots::FromPEM(other.cert_pem), "api.test", false, true, false},
      {roots, "www.api.test", false, false, true},
      {roots, "127.0.0.2", true, false, false},  // addresses are not checked against the certificate
      {roots, "", true, false, false},
      {Roots::FromPEM(""), "api.test", false, true, false},
  };
  for (const auto& c : cases) {
    auto r = Verify(*c.roots, c.name, {Der(leaf.cert_pem)});
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) continue;
    EXPECT_TRUE(base::Is(r.error(), base::ErrTlsVerify())) << r.error().Message();
    const auto* f = base::As<base::TlsVerifyFailure>(r.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->unknown_authority, c.unknown_authority) << r.error().Message();
    EXPECT_EQ(f->name_mismatch, c.name_mismatch) << r.error().Message();
  }
}

TEST(TrustStoreTest, DistrustAfterLimitsWhatARootVouchesFor) {
  auto ca = MakeTestCa("Phased Out CA");
  auto leaf = IssueCert(ca, {"api.test"}, CertUse::kServer);  // issued an hour ago
  auto now = std::chrono::system_clock::now();
  auto before = Roots::FromRoots({{Der(ca.cert_pem), now - std::chrono::hours(2)}});
  auto r = Verify(*before, "api.test", {Der(leaf.cert_pem)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("certificate issued after distrust-after date"), std::string::npos);
  auto after = Roots::FromRoots({{Der(ca.cert_pem), now + std::chrono::hours(2)}});
  EXPECT_TRUE(Verify(*after, "api.test", {Der(leaf.cert_pem)}));
}

TEST(TrustStoreTest, SkipsWhatDoesNotParse) {
  auto ca = MakeTestCa();
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(Roots::FromPEM(broken + ca.cert_pem + "junk")->Size(), 1u);
  EXPECT_EQ(Roots::FromRoots({{"not der", std::nullopt}})->Size(), 0u);
  EXPECT_FALSE(Verify(*Roots::FromPEM(ca.cert_pem), "x", {"garbage"}));
  EXPECT_FALSE(Verify(*Roots::FromPEM(ca.cert_pem), "x", {}));
}

TEST(TrustStoreTest, SystemCanBeReplacedForTests) {
  auto ca = MakeTestCa();
  auto leaf = IssueCert(ca, {"api.test"}, CertUse::kServer);
  auto sys = System();
  ASSERT_TRUE(sys);
  EXPECT_FALSE(Verify(**sys, "api.test", {Der(leaf.cert_pem)}));
  SetSystemForTesting(Roots::FromPEM(ca.cert_pem));
  EXPECT_TRUE(Verify(**System(), "api.test", {Der(leaf.cert_pem)}));
  SetSystemForTesting(nullptr);
  EXPECT_FALSE(Verify(**System(), "api.test", {Der(leaf.cert_pem)}));
}

// The facts match what the openssl tool reads from the same certificate.
TEST(TrustStoreTest, DescribeAgreesWithOpenssl) {
  auto ca = MakeTestCa("Facts CA");
  auto leaf = IssueCert(ca, {"a.test", "b.test", "10.0.0.1"}, CertUse::kServer);
  std::string path = ::testing::TempDir() + "/facts_leaf.pem";
  std::ofstream(path) << leaf.cert_pem;
  auto out = base::RunProcess(base::Context::Background(),
                              {.argv = {"openssl", "x509", "-in", path, "-noout", "-fingerprint", "-sha256", "-serial"}});
  ASSERT_TRUE(out && out->Success()) << (out ? out->err : out.error().Message());
  auto f = Describe(Der(leaf.cert_pem));
  ASSERT_TRUE(f);
  std::string fp = out->out.substr(out->out.find('=') + 1);
  fp = fp.substr(0, fp.find('\n'));
  std::string plain;
  for (char c : fp) {
    if (c != ':') plain += c;
  }
  EXPECT_EQ(f->sha256, plain);
  auto serial_hex = out->out.substr(out->out.find("serial=") + 7);
  serial_hex = serial_hex.substr(0, serial_hex.find('\n'));
  // openssl prints the serial in hexadecimal; Python turns it into the decimal form we write.
  auto dec = base::RunProcess(base::Context::Background(),
                              {.argv = {"/usr/bin/python3", "-c", "import sys; print(int(sys.argv[1], 16))", serial_hex}});
  ASSERT_TRUE(dec && dec->Success());
  EXPECT_EQ(f->serial + "\n", dec->out);
  EXPECT_EQ(f->subject_cn, "a.test");
  EXPECT_EQ(f->issuer_cn, "Facts CA");
  EXPECT_EQ(f->issuer_org, "Corvane Tests");
  EXPECT_EQ(f->subject, "CN=a.test,O=Corvane Tests");
  EXPECT_EQ(f->dns_names, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_FALSE(f->is_ca);
  EXPECT_TRUE(Describe(Der(ca.cert_pem))->is_ca);
  EXPECT_LT(f->not_before, f->not_after);
  EXPECT_FALSE(Describe("junk"));
}

}  // namespace
}  // namespace corvane::truststore
