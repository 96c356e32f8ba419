#include "platform/tlsfingerprint/tlsfingerprint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/net.h"
#include "base/task.h"
#include "base/testing/testca.h"
#include "base/tls.h"

namespace corvane::platform::tlsfingerprint {
namespace {

TEST(Lookup, KnownKeysAndCase) {
  for (const char* key : {"chrome", "firefox", "safari", "ios", "edge", "android", "randomized", "openssl"}) {
    auto fp = Lookup(key);
    ASSERT_TRUE(fp) << key;
    EXPECT_EQ(fp->key, key);
  }
  auto bad = Lookup("Chrome");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown client hello id: 'Chrome'");
}

// Every fingerprint completes a TLS 1.3 handshake with our own server, verifying its chain
// through the system trust store, and moves data both ways.
TEST(Handshake, EveryFingerprintTalksToAServer) {
  auto ca = base::testing::MakeTestCa();
  auto cert = base::testing::IssueCert(ca, {"localhost", "127.0.0.1"}, base::testing::CertUse::kServer);
  const std::string ca_file = std::filesystem::temp_directory_path() / ("fp-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca_file) << ca.cert_pem;
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  base::TlsOptions so;
  so.certificate = base::TlsCertificate{cert.cert_pem, cert.key_pem};
  so.alpn = {"h2", "http/1.1"};
  auto server_cfg = base::TlsConfig::NewServer(so);
  ASSERT_TRUE(server_cfg);

  for (const char* key : {"chrome", "firefox", "safari", "ios", "edge", "android", "randomized", "openssl"}) {
    SCOPED_TRACE(key);
    auto l = base::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(l);
    base::Task server = base::Task::Start([&] {
      auto c = (*l)->Accept(base::Context::Background());
      if (!c) return;
      auto t = base::TlsServer(base::Context::Background(), std::move(*c), *server_cfg);
      if (!t) return;
      char buf[5];
      if ((*t)->ReadFull(buf)) (void)(*t)->Write(std::string_view(buf, 5));
      (*t)->Close();
    });
    auto fp = Lookup(key);
    ASSERT_TRUE(fp);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto conn = base::DialTcp(ctx, (*l)->Addr());
    ASSERT_TRUE(conn);
    auto tls = Handshake(ctx, std::move(*conn), *fp, "localhost", base::kTls12);
    ASSERT_TRUE(tls) << tls.error().Message();
    EXPECT_EQ((*tls)->Version(), base::kTls13);
    EXPECT_NE((*tls)->CipherSuite(), 0);
    EXPECT_EQ((*tls)->ServerName(), "localhost");
    EXPECT_FALSE((*tls)->PeerCertificatesDer().empty());
    if (std::string_view(key) == "chrome") {
      EXPECT_EQ((*tls)->NegotiatedProtocol(), "h2");
    }
    ASSERT_TRUE((*tls)->Write("hello"));
    char buf[5];
    ASSERT_TRUE((*tls)->ReadFull(buf));
    EXPECT_EQ(std::string_view(buf, 5), "hello");
    server.Join();
  }

  // A certificate for another name fails verification.
  auto l = base::ListenTcp("127.0.0.1:0");
  base::Task server = base::Task::Start([&] {
    auto c = (*l)->Accept(base::Context::Background());
    if (c) (void)base::TlsServer(base::Context::Background(), std::move(*c), *server_cfg);
  });
  auto conn = base::DialTcp(base::Context::Background(), (*l)->Addr());
  auto tls = Handshake(base::Context::Background(), std::move(*conn), *Lookup("chrome"), "other.example", base::kTls12);
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().Message().find("verify"), std::string::npos) << tls.error().Message();
  server.Join();
  std::filesystem::remove(ca_file);
}

}  // namespace
}  // namespace corvane::platform::tlsfingerprint
