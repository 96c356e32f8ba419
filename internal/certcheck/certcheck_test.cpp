#include "internal/certcheck/certcheck.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/net.h"
#include "base/testing/testca.h"
#include "tests/fixtures/yamuxpeer/process.h"

namespace corvane::certcheck {
namespace {

namespace fs = std::filesystem;
using base::testing::CertUse;
using base::testing::IssueCert;
using base::testing::TestCa;

// Reads a whole file into a string; used for the PEM key and certificate the openssl tool writes.
std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream truncates the file and closes at the end of the statement, so the file is
// complete before s_server is started on it.
void WriteFile(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

// openssl s_server on loopback with one certificate; killed when the object goes.
struct Server {
  // Null when the process could not be started; Start then returns a Server with an empty url as
  // well.
  std::unique_ptr<fixtures::Subprocess> proc;
  std::string url;
};

// Everything is made once: the machine's trust (SSL_CERT_FILE, with SSL_CERT_DIR pointing at an
// empty folder) holds only a root made by the openssl tool, whose subject carries an
// organisation, and the servers are openssl s_server processes.
class CertCheckTest : public ::testing::Test {
 protected:
  // Runs once before any test of the suite. The process id in the folder name keeps concurrent
  // runs of the binary apart, and "nocerts" stays empty so that SSL_CERT_DIR adds nothing to the
  // machine's trust.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("certcheck-test-" + std::to_string(::getpid())));
    fs::create_directories(*dir_ / "nocerts");
    const fs::path key = *dir_ / "ca.key", crt = *dir_ / "ca.pem";
    // A self-signed EC P-256 root valid for two days; its subject's O and CN are the values the
    // tunneling test matches against.
    auto st = fixtures::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                    "-nodes", "-keyout", key.string(), "-out", crt.string(), "-days", "2", "-subj",
                                    "/O=EXAMPLE SIGNING CO Intl/CN=Test Signing Root"});
    // A failed ASSERT returns from SetUpTestSuite at once, leaving the remaining pointers null.
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // Built from the tool's own files, so certificates issued with it chain to the root that
    // SSL_CERT_FILE names.
    trusted_ = new TestCa{Read(crt), Read(key)};
    // A second CA that never enters the machine's store; only the signing check's extra CAs can
    // make it trusted.
    untrusted_ = new TestCa(base::testing::MakeTestCa("Somebody Else's Root"));
    ::setenv("SSL_CERT_FILE", crt.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (*dir_ / "nocerts").c_str(), 1);

    // Every server certificate covers the loopback address, localhost and the signing-check host,
    // so hostname checks pass whichever name a check uses.
    const std::vector<std::string> names = {"127.0.0.1", "localhost", std::string(kDefaultSigningCheckHost)};
    good_ = Start("good", IssueCert(*trusted_, names, CertUse::kServer));
    // "-tls1_2" makes this server accept only TLS 1.2, which drives the minimum-version and
    // step-down cases.
    tls12_ = Start("tls12", IssueCert(*trusted_, names, CertUse::kServer), {"-tls1_2"});
    foreign_ = Start("foreign", IssueCert(*untrusted_, names, CertUse::kServer));
    base::testing::IssueOptions expired;
    // Both bounds are negative offsets, 48 h and 24 h back, so the certificate is signed by the
    // trusted root but has already expired.
    expired.not_before = -std::chrono::hours(48);
    expired.not_after = -std::chrono::hours(24);
    expired_ = Start("expired", IssueCert(*trusted_, names, CertUse::kServer, expired));
  }
  static void TearDownTestSuite() {
    // Servers are deleted before the folder holding their certificate and key files is removed.
    for (Server** s : {&good_, &tls12_, &foreign_, &expired_}) {
      delete *s;
      *s = nullptr;
    }
    fs::remove_all(*dir_);
    delete dir_;
    delete trusted_;
    delete untrusted_;
  }

  // Writes the certificate and key to files named after the server, starts s_server on port 0 so
  // the system picks a free port, and waits for the line that reports the listening address.
  static Server* Start(const std::string& name, const base::testing::TestCert& cert,
                       const std::vector<std::string>& extra = {}) {
    const fs::path crt = *dir_ / (name + ".pem"), key = *dir_ / (name + ".key");
    WriteFile(crt, cert.cert_pem);
    WriteFile(key, cert.key_pem);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", crt.string(), "-key",
                                     key.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = fixtures::Subprocess::Start(argv, {}, true);
    EXPECT_TRUE(p.has_value());
    // The EXPECT above has already marked the test as failed; returning an empty Server still lets
    // later code dereference the pointer.
    if (!p) return new Server{};
    auto line = (*p)->WaitLine("ACCEPT", std::chrono::seconds(20));
    EXPECT_TRUE(line.has_value());
    auto* s = new Server{std::move(*p), ""};
    if (line) s->url = "https://" + line->substr(line->find(' ') + 1);
    return s;
  }

  // A port where nothing listens.
  static std::string ClosedURL() {
    // Binds port 0 to get a free port and closes it again, so a later dial there finds no
    // listener.
    auto l = base::ListenTcp("127.0.0.1:0");
    std::string url = fmt::format("https://127.0.0.1:{}", (*l)->Port());
    (*l)->Close();
    return url;
  }

  // Heap objects shared by every test of the suite: created in SetUpTestSuite and freed in
  // TearDownTestSuite.
  static inline fs::path* dir_ = nullptr;
  static inline TestCa* trusted_ = nullptr;
  static inline TestCa* untrusted_ = nullptr;
  static inline Server* good_ = nullptr;
  static inline Server* tls12_ = nullptr;
  static inline Server* foreign_ = nullptr;
  static inline Server* expired_ = nullptr;
};

const auto bg = base::Context::Background();

// Collapses a status to "ok" or to its message, so a failed EXPECT_EQ prints the error text.
std::string Text(const base::Status& st) { return st ? "ok" : st.error().Message(); }

// The failures are of two kinds. An untrusted root gives "unable to validate tls connection" and
// wraps ErrTlsVerify, while an expired certificate and a refused dial both give "unable to TLS
// dial to".
TEST_F(CertCheckTest, ValidateCertClassifiesTrustedUntrustedAndInvalid) {
  EXPECT_EQ(Text(ValidateCert(bg, good_->url, base::kTls12)), "ok");

  auto foreign = ValidateCert(bg, foreign_->url, base::kTls12);
  ASSERT_FALSE(foreign.has_value());
  // rfind(prefix, 0) == 0 checks that the message starts with prefix.
  EXPECT_EQ(foreign.error().Message().rfind("unable to validate tls connection for url '" + foreign_->url + "': ", 0), 0u)
      << foreign.error().Message();
  EXPECT_TRUE(base::Is(foreign.error(), base::ErrTlsVerify()));

  auto expired = ValidateCert(bg, expired_->url, base::kTls12);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().Message().rfind("unable to TLS dial to " + expired_->url + ": ", 0), 0u)
      << expired.error().Message();
  EXPECT_NE(expired.error().Message().find("expired"), std::string::npos) << expired.error().Message();

  const std::string closed = ClosedURL();
  auto refused = ValidateCert(bg, closed, base::kTls12);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message().rfind("unable to TLS dial to " + closed + ": ", 0), 0u);

  // A gateway that speaks only TLS 1.2 fails a check that requires 1.3.
  EXPECT_EQ(Text(ValidateCert(bg, tls12_->url, base::kTls12)), "ok");
  // kTls13 as the minimum version excludes the only version this server speaks.
  EXPECT_FALSE(ValidateCert(bg, tls12_->url, base::kTls13).has_value());
}

TEST_F(CertCheckTest, URLs) {
  // The control byte in the host is meant to make URL parsing fail before any dial.
  auto bad = ValidateCert(bg, "https://gw\x01.test/", base::kTls12);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("unable to parse url 'https://gw\x01.test/': ", 0), 0u);
  // Without a port the dial goes to 443.
  auto no_port = ValidateCert(bg, "https://127.0.0.2", base::kTls12);
  ASSERT_FALSE(no_port.has_value());
  EXPECT_NE(no_port.error().Message().find("127.0.0.2:443"), std::string::npos) << no_port.error().Message();
}

TEST_F(CertCheckTest, SigningCertStepsDown) {
  // With step_down, the list runs from the given version down to TLS 1.2. A start below 1.2, such
  // as 1.1, gives only that version.
  EXPECT_EQ(TLSVersionsDownTo(base::kTls13, true), (std::vector<uint16_t>{base::kTls13, base::kTls12}));
  EXPECT_EQ(TLSVersionsDownTo(base::kTls13, false), (std::vector<uint16_t>{base::kTls13}));
  EXPECT_EQ(TLSVersionsDownTo(base::kTls11, true), (std::vector<uint16_t>{base::kTls11}));

  // On the 1.2-only server, 1.3 fails and the step down to 1.2 succeeds, so the returned version
  // is 1.2.
  auto [v, st] = ValidateSigningCert(bg, tls12_->url, std::nullopt, base::kTls13, true);
  EXPECT_EQ(Text(st), "ok");
  EXPECT_EQ(v, base::kTls12);

  // Without step_down, the failed attempt returns the requested version and a message naming it.
  auto [v2, st2] = ValidateSigningCert(bg, tls12_->url, std::nullopt, base::kTls13, false);
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(v2, base::kTls13);
  EXPECT_EQ(st2.error().Message().rfind("unable to validate signing certificate using TLS 1.3 or lower: unable to TLS "
                                        "dial to " + tls12_->url, 0), 0u)
      << st2.error().Message();

  auto [v3, st3] = ValidateSigningCert(bg, good_->url, std::nullopt, base::kTls13, false);
  EXPECT_EQ(Text(st3), "ok");
  EXPECT_EQ(v3, base::kTls13);
}

TEST_F(CertCheckTest, SigningCertWithExtraCAs) {
  // The foreign root is not the machine's, but given as an extra it is trusted.
  auto [v, st] = ValidateSigningCert(bg, foreign_->url, std::nullopt, base::kTls13, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("unable to validate tls connection"), std::string::npos);
  // Text in front of the PEM block is skipped, so only the certificate that parses is added.
  auto [v2, st2] =
      ValidateSigningCert(bg, foreign_->url, "junk before\n" + untrusted_->cert_pem, base::kTls13, false);
  EXPECT_EQ(Text(st2), "ok");
  // Extra CAs with no certificate that parses fail with this exact message before any dial, still
  // returning the requested version.
  auto [v3, st3] = ValidateSigningCert(bg, foreign_->url, std::string("not a certificate"), base::kTls13, false);
  EXPECT_EQ(Text(st3), "unable to add cert to pool");
  EXPECT_EQ(v3, base::kTls13);
  // A well-formed PEM block whose body is not a certificate counts as no certificate.
  EXPECT_FALSE(UsableCertificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").has_value());
}

TEST_F(CertCheckTest, TunnelingChecksTheIssuer) {
  // After trimming and lower-casing, "example signing co" is contained in the lower-cased
  // organisation of the root's subject, so the issuer is accepted.
  EXPECT_EQ(Text(ValidateTunneling(bg, good_->url, {"  example signing co  "}, base::kTls12)), "ok");
  EXPECT_EQ(Text(ValidateTunneling(bg, good_->url, {"nobody", "test signing root"}, base::kTls12)), "ok")
      << "the issuer's common name counts too";
  EXPECT_EQ(Text(ValidateTunneling(bg, good_->url, {}, base::kTls12)), "ok");
  // Entries that are empty once trimmed match no issuer, unlike an empty list, which accepts any.
  // The error names both subject and issuer.
  auto st = ValidateTunneling(bg, good_->url, {"", "   "}, base::kTls12);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unable to TLS dial to " + good_->url +
                                      ": unexpected TLS certificate issuer: subject=CN=127.0.0.1,O=Corvane Tests "
                                      "issuer=CN=Test Signing Root,O=EXAMPLE SIGNING CO Intl");
  // The chain is verified before the issuer is looked at.
  auto foreign = ValidateTunneling(bg, foreign_->url, {}, base::kTls12);
  EXPECT_FALSE(foreign.has_value());
}

TEST_F(CertCheckTest, AllURLs) {
  // A non-empty gateway_cas, here "PEM", together with tunnel_enabled makes the tunnel check run.
  // "example" matches the issuer's organisation.
  AllResults all = ValidateAllURLs(bg, good_->url, good_->url, true, "PEM", {"example"}, base::kTls12);
  EXPECT_EQ(Text(all.api), "ok");
  EXPECT_EQ(Text(all.gateway), "ok");
  EXPECT_EQ(Text(all.signing), "ok");
  EXPECT_EQ(Text(all.tunnel), "ok");

  // Empty URLs give fixed messages for the API and gateway checks. The signing and tunnel checks
  // are expected to report ok here.
  all = ValidateAllURLs(bg, "", "", true, "PEM", {}, base::kTls12);
  EXPECT_EQ(Text(all.api), "no service api");
  EXPECT_EQ(Text(all.gateway), "no proxy endpoint");
  EXPECT_EQ(Text(all.signing), "ok");
  EXPECT_EQ(Text(all.tunnel), "ok");

  // The tunnel check needs the tunnel on and the gateway's CAs.
  all = ValidateAllURLs(bg, good_->url, foreign_->url, true, "", {}, base::kTls12);
  // Against the foreign gateway, the gateway and signing checks fail on the untrusted root. The
  // tunnel check is skipped because gateway_cas is empty, so it reports ok.
  EXPECT_EQ(Text(all.api), "ok");
  EXPECT_FALSE(all.gateway.has_value());
  EXPECT_FALSE(all.signing.has_value());
  EXPECT_EQ(Text(all.tunnel), "ok");
  // With gateway_cas set, the tunnel check runs, and the chain verification fails on the foreign
  // root.
  all = ValidateAllURLs(bg, good_->url, foreign_->url, true, "PEM", {}, base::kTls12);
  EXPECT_FALSE(all.tunnel.has_value());
}

}  // namespace
}  // namespace corvane::certcheck
