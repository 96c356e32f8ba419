/*
 * Tests TLS connections end to end: handshake results, full-duplex transfer, wake-ups by Close and
 * deadlines, mutual TLS, client-side verification refusals, version and ALPN negotiation,
 * configuration errors, handshakes bounded by a context, TLS nested in TLS, and interop with curl
 * and the openssl command. Most tests go through Connect, which builds both configs, makes a
 * connected socket pair (wrapped in OpaqueConn to force the memory-buffer path), and runs the
 * server handshake on a task while the client handshakes on the calling thread. All keys come from
 * one shared Pki built on first use. Interop tests write the PEMs to a per-process temporary
 * directory for the external tools.
 */
#include "base/tls.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/task.h"
#include "base/testing/opaque_conn.h"
#include "base/testing/testca.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;
using testing::CertUse;
using testing::OpaqueConn;
using testing::IssueCert;
using testing::MakeTestCa;
using testing::TestCa;
using testing::TestCert;

struct Pki {
  TestCa ca = MakeTestCa();
  TestCa other_ca = MakeTestCa("Other CA");
  TestCert server = IssueCert(ca, {"server.test", "127.0.0.1"}, CertUse::kServer);
  TestCert client = IssueCert(ca, {"alice"}, CertUse::kClient);
};

const Pki& Certs() {
  // Built on first use and never destroyed, so every test shares one set of keys and key
  // generation happens once per process.
  static const Pki* p = new Pki();
  return *p;
}

// Only the certificate is set: no ALPN, no client authentication, and versions 1.2 to 1.3 by
// default.
TlsOptions ServerOptions() {
  TlsOptions o;
  o.certificate = TlsCertificate{Certs().server.cert_pem, Certs().server.key_pem};
  return o;
}

// Trusts only the test CA, since system_roots stays false.
TlsOptions ClientOptions() {
  TlsOptions o;
  o.server_name = "server.test";
  o.ca_pem = Certs().ca.cert_pem;
  return o;
}

// Both results start as errors, so a caller that reads them after an early return from Connect
// sees a failure rather than an empty value.
struct Handshaken {
  Result<std::unique_ptr<TlsConn>> client = Fail("not run");
  Result<std::unique_ptr<TlsConn>> server = Fail("not run");
};

// Runs both handshakes over a fresh connected pair: sockets, or opaque streams when memory is set.
Handshaken Connect(const TlsOptions& client_opts, const TlsOptions& server_opts, bool memory,
                   std::string_view server_name = {}) {
  Handshaken h;
  auto scfg = TlsConfig::NewServer(server_opts);
  auto ccfg = TlsConfig::NewClient(client_opts);
  EXPECT_TRUE(scfg.has_value()) << scfg.error().Message();
  EXPECT_TRUE(ccfg.has_value()) << ccfg.error().Message();
  // A bad config has already been reported above; both results stay "not run".
  if (!scfg || !ccfg) return h;
  auto [a, b] = SocketPair().value();
  std::unique_ptr<Conn> ca = std::move(a), cb = std::move(b);
  if (memory) {
    ca = std::make_unique<OpaqueConn>(std::move(ca));
    cb = std::make_unique<OpaqueConn>(std::move(cb));
  }
  // The 10 s limit bounds both handshakes, so a side stuck mid-handshake fails the test instead of
  // hanging it. The guard releases the context on return.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit guard(cancel);
  // The server must handshake on another thread because both sides block waiting for each other.
  Task t = Task::Start([&, ctx = ctx] { h.server = TlsServer(ctx, std::move(cb), *scfg); });
  // An empty server_name keeps the name from the client config.
  h.client = TlsClient(ctx, std::move(ca), *ccfg, server_name);
  t.Join();
  return h;
}

// The parameter is the memory flag: false uses sockets directly, true uses OpaqueConn.
class TlsModeTest : public ::testing::TestWithParam<bool> {};

TEST_P(TlsModeTest, HandshakeFactsAndFullDuplexTransfer) {
  TlsOptions so = ServerOptions();
  so.alpn = {"h2", "http/1.1"};
  TlsOptions co = ClientOptions();
  // The client prefers http/1.1, but the server's order puts h2 first, and the server's order
  // decides.
  co.alpn = {"http/1.1", "h2"};
  auto h = Connect(co, so, GetParam());
  ASSERT_TRUE(h.client.has_value()) << h.client.error().Message();
  ASSERT_TRUE(h.server.has_value()) << h.server.error().Message();
  TlsConn& c = **h.client;
  TlsConn& s = **h.server;

  // Both sides allow up to TLS 1.3 by default, so 1.3 is chosen.
  EXPECT_EQ(c.Version(), kTls13);
  EXPECT_EQ(TlsVersionName(c.Version()), "TLS 1.3");
  EXPECT_EQ(c.CipherSuite(), s.CipherSuite());
  // rfind with position 0 returns 0 only when the name starts with "TLS_".
  EXPECT_EQ(TlsCipherSuiteName(c.CipherSuite()).rfind("TLS_", 0), 0u) << TlsCipherSuiteName(c.CipherSuite());
  EXPECT_EQ(c.NegotiatedProtocol(), "h2") << "the server's preference wins";
  EXPECT_EQ(s.NegotiatedProtocol(), "h2");
  EXPECT_EQ(s.ServerName(), "server.test");
  EXPECT_EQ(c.ServerName(), "server.test");
  auto der = c.PeerCertificatesDer();
  // The server sends only its leaf, so the chain has one entry.
  ASSERT_EQ(der.size(), 1u);
  auto pem = c.PeerCertificatesPem();
  ASSERT_EQ(pem.size(), 1u);
  EXPECT_EQ(pem[0], Certs().server.cert_pem);
  // The server never asked for a client certificate.
  EXPECT_TRUE(s.PeerCertificatesDer().empty());

  // Both directions at once, each larger than any socket buffer.
  std::string up(3 << 20, 'u'), down(2 << 20, 'd');
  // Puts the low byte of the offset every 4093 bytes (offset 4093 gives byte 253), so any lost,
  // repeated or reordered chunk changes the content that is compared at the end.
  for (std::size_t i = 0; i < up.size(); i += 4093) up[i] = static_cast<char>(i);
  std::string got_up, got_down;
  // Writing on its own task lets the client read at the same time. Each payload is larger than the
  // socket buffers, so a one-way schedule could block both writers.
  Task writer = Task::Start([&] {
    EXPECT_TRUE(c.Write(up).has_value());
    EXPECT_TRUE(c.CloseWrite().has_value());
  });
  // The server also reads and writes at once, with one writer task and this reader, as allowed by
  // the one-reader, one-writer rule.
  Task server = Task::Start([&] {
    Task sw = Task::Start([&] {
      EXPECT_TRUE(s.Write(down).has_value());
      EXPECT_TRUE(s.CloseWrite().has_value());
    });
    char buf[10000];
    for (;;) {
      auto n = s.Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      // A zero-byte read is the end of stream that the peer's CloseWrite signals.
      if (*n == 0) break;
      got_up.append(buf, *n);
    }
  });
  char buf[7000];
  for (;;) {
    auto n = c.Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    got_down.append(buf, *n);
  }
  // got_up is filled by the server task, so it must finish before the comparison.
  writer.Join();
  server.Join();
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

// Nothing is ever sent, so the read stays blocked until Close from another thread wakes it with
// ErrNetClosed.
TEST_P(TlsModeTest, CloseAndDeadlineWakeBlockedRead) {
  auto h = Connect(ClientOptions(), ServerOptions(), GetParam());
  ASSERT_TRUE(h.client.has_value() && h.server.has_value());
  TlsConn& c = **h.client;
  Task closer = Task::Start([&] {
    std::this_thread::sleep_for(30ms);
    c.Close();
  });
  char buf[16];
  auto r = c.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNetClosed())) << r.error().Message();
  closer.Join();

  TlsConn& s = **h.server;
  auto t0 = std::chrono::steady_clock::now();
  // Deadlines are set in system_clock time, while the elapsed time is measured with steady_clock.
  s.SetReadDeadline(std::chrono::system_clock::now() + 40ms);
  // The client closed without a chance to send close_notify in memory mode; either way
  // the read ends, by end of stream or by time-out, and never hangs.
  auto n = s.Read(buf);
  // End of stream and a time-out both count as success; any other error fails.
  if (!n) {
    EXPECT_TRUE(Is(n.error(), ErrTimeout())) << n.error().Message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_P(TlsModeTest, ReadDeadlineOnIdleConnection) {
  auto h = Connect(ClientOptions(), ServerOptions(), GetParam());
  ASSERT_TRUE(h.client.has_value() && h.server.has_value());
  TlsConn& c = **h.client;
  // With no data arriving, the read fails with ErrTimeout after 30 ms.
  c.SetReadDeadline(std::chrono::system_clock::now() + 30ms);
  char buf[16];
  auto r = c.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTimeout())) << r.error().Message();
  // Moving the deadline makes the connection usable again.
  c.SetReadDeadline(std::nullopt);
  ASSERT_TRUE((*h.server)->Write("ping").has_value());
  ASSERT_TRUE(c.ReadFull(std::span(buf, 4)).has_value());
  EXPECT_EQ(std::string_view(buf, 4), "ping");
}

// A server that requires a verified client certificate also needs a CA pool; ConfigErrors shows
// that it is refused without one.
TEST_P(TlsModeTest, MutualTls) {
  TlsOptions so = ServerOptions();
  so.client_auth = TlsClientAuth::kRequireAndVerify;
  so.ca_pem = Certs().ca.cert_pem;

  // No client certificate: refused.
  auto none = Connect(ClientOptions(), so, GetParam());
  // Only the server's result is checked here.
  EXPECT_FALSE(none.server.has_value());

  // A certificate from a CA the server does not trust: refused.
  TlsOptions co = ClientOptions();
  TestCert stranger = IssueCert(Certs().other_ca, {"mallory"}, CertUse::kClient);
  co.certificate = TlsCertificate{stranger.cert_pem, stranger.key_pem};
  auto bad = Connect(co, so, GetParam());
  ASSERT_FALSE(bad.server.has_value());
  // The refusal is a verification error, not only a general handshake error.
  EXPECT_TRUE(Is(bad.server.error(), ErrTlsVerify())) << bad.server.error().Message();

  co.certificate = TlsCertificate{Certs().client.cert_pem, Certs().client.key_pem};
  auto ok = Connect(co, so, GetParam());
  ASSERT_TRUE(ok.server.has_value()) << ok.server.error().Message();
  ASSERT_TRUE(ok.client.has_value()) << ok.client.error().Message();
  // The client sends only its leaf.
  auto pem = (*ok.server)->PeerCertificatesPem();
  ASSERT_EQ(pem.size(), 1u);
  EXPECT_EQ(pem[0], Certs().client.cert_pem);

  // Optional client certificates: none is fine.
  so.client_auth = TlsClientAuth::kVerifyIfGiven;
  auto optional = Connect(ClientOptions(), so, GetParam());
  EXPECT_TRUE(optional.server.has_value());
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Memory" : "Socket"; });

// Each case changes one thing. Every refusal must match both ErrTlsVerify and ErrTlsHandshake and
// carry a TlsVerifyFailure with the expected flags. Expiry and wrong key usage set neither flag.
TEST(TlsTest, ClientRefusals) {
  // Its validity window ran from 48 h ago to 24 h ago, so it has expired.
  TestCert expired = IssueCert(Certs().ca, {"server.test"}, CertUse::kServer,
                               {.not_before = -48h, .not_after = -24h, .common_name = {}});
  TestCert client_only = IssueCert(Certs().ca, {"server.test"}, CertUse::kClient);
  struct Case {
    std::string name;
    std::string ca_pem;
    std::string server_name;
    std::optional<TestCert> cert;
    bool unknown_authority;
    bool name_mismatch;
  };
  std::vector<Case> cases = {
      {"wrong CA", Certs().other_ca.cert_pem, "server.test", std::nullopt, true, false},
      {"wrong name", Certs().ca.cert_pem, "other.test", std::nullopt, false, true},
      {"wrong IP", Certs().ca.cert_pem, "127.0.0.2", std::nullopt, false, true},
      {"expired", Certs().ca.cert_pem, "server.test", expired, false, false},
      {"not for servers", Certs().ca.cert_pem, "server.test", client_only, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TlsOptions so = ServerOptions();
    // Only the expired and client-only cases replace the server's certificate.
    if (tc.cert) so.certificate = TlsCertificate{tc.cert->cert_pem, tc.cert->key_pem};
    TlsOptions co = ClientOptions();
    co.ca_pem = tc.ca_pem;
    // Socket mode only; the transport does not affect verification.
    auto h = Connect(co, so, false, tc.server_name);
    ASSERT_FALSE(h.client.has_value());
    const Error& e = h.client.error();
    EXPECT_TRUE(Is(e, ErrTlsVerify())) << e.Message();
    EXPECT_TRUE(Is(e, ErrTlsHandshake())) << e.Message();
    // As yields the payload, or null when the error carries none.
    const auto* f = As<TlsVerifyFailure>(e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->unknown_authority, tc.unknown_authority) << e.Message();
    EXPECT_EQ(f->name_mismatch, tc.name_mismatch) << e.Message();
    // The server also fails, since the client aborts the handshake.
    EXPECT_FALSE(h.server.has_value());
  }
  // The IP address in the certificate verifies.
  auto ip = Connect(ClientOptions(), ServerOptions(), false, "127.0.0.1");
  EXPECT_TRUE(ip.client.has_value()) << ip.client.error().Message();
  // Skipping verification accepts the stranger.
  TlsOptions co = ClientOptions();
  co.ca_pem = Certs().other_ca.cert_pem;
  // Skipping verification accepts a chain from a CA the client does not trust.
  co.insecure_skip_verify = true;
  auto skip = Connect(co, ServerOptions(), false);
  EXPECT_TRUE(skip.client.has_value());
}

TEST(TlsTest, VersionAndAlpnNegotiation) {
  TlsOptions so = ServerOptions();
  // The server is capped at 1.2, so 1.2 is chosen even though the client allows 1.3.
  so.max_version = kTls12;
  auto v12 = Connect(ClientOptions(), so, true);
  ASSERT_TRUE(v12.client.has_value()) << v12.client.error().Message();
  EXPECT_EQ((*v12.client)->Version(), kTls12);
  EXPECT_EQ(TlsVersionName((*v12.client)->Version()), "TLS 1.2");

  TlsOptions co = ClientOptions();
  // Client minimum 1.3 against server maximum 1.2 leaves no common version.
  co.min_version = kTls13;
  auto refused = Connect(co, so, true);
  EXPECT_FALSE(refused.client.has_value());
  EXPECT_TRUE(Is(refused.client.error(), ErrTlsHandshake()));

  // ALPN: no common protocol is refused; a client that offers none gets none.
  TlsOptions alpn_server = ServerOptions();
  alpn_server.alpn = {"h2"};
  TlsOptions alpn_client = ClientOptions();
  alpn_client.alpn = {"http/1.1"};
  auto none_common = Connect(alpn_client, alpn_server, false);
  EXPECT_FALSE(none_common.client.has_value());
  auto no_offer = Connect(ClientOptions(), alpn_server, false);
  ASSERT_TRUE(no_offer.client.has_value());
  EXPECT_EQ((*no_offer.client)->NegotiatedProtocol(), "");
}

// Each invalid option set is refused when the config is built, before any connection exists.
TEST(TlsTest, ConfigErrors) {
  TlsOptions no_cert;
  EXPECT_FALSE(TlsConfig::NewServer(no_cert).has_value());
  TlsOptions bad_ca = ClientOptions();
  bad_ca.ca_pem = "not a certificate";
  EXPECT_FALSE(TlsConfig::NewClient(bad_ca).has_value());
  TlsOptions wrong_key = ServerOptions();
  // The client's key does not match the server's certificate; the error must say "private key".
  wrong_key.certificate->key_pem = Certs().client.key_pem;
  auto wk = TlsConfig::NewServer(wrong_key);
  ASSERT_FALSE(wk.has_value());
  EXPECT_NE(wk.error().Message().find("private key"), std::string::npos) << wk.error().Message();
  TlsOptions versions = ClientOptions();
  versions.min_version = kTls13;
  // min_version above max_version is refused.
  versions.max_version = kTls12;
  EXPECT_FALSE(TlsConfig::NewClient(versions).has_value());
  TlsOptions mtls_no_ca = ServerOptions();
  mtls_no_ca.client_auth = TlsClientAuth::kRequireAndVerify;
  EXPECT_FALSE(TlsConfig::NewServer(mtls_no_ca).has_value());
  TlsOptions missing_file = ClientOptions();
  missing_file.ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(TlsConfig::NewClient(missing_file).has_value());

  // A client with no name to check is refused before anything is sent.
  TlsOptions nameless = ClientOptions();
  nameless.server_name.clear();
  // This config builds fine; the refusal comes from TlsClient, which has no name from the config
  // and no override.
  auto cfg = TlsConfig::NewClient(nameless).value();
  auto [a, b] = SocketPair().value();
  auto r = TlsClient(Context::Background(), std::move(a), cfg);
  EXPECT_FALSE(r.has_value());

  // Unknown values fall back to "0x" and four upper-case hex digits, as 531 shows.
  EXPECT_EQ(TlsVersionName(0x0305), "0x0305");
  EXPECT_EQ(TlsCipherSuiteName(0x1301), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(TlsCipherSuiteName(0xC02F), "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(TlsCipherSuiteName(0xFFFE), "0xFFFE");
}

TEST(TlsTest, ServerRefusesPlainText) {
  auto cfg = TlsConfig::NewServer(ServerOptions()).value();
  for (bool memory : {false, true}) {
    auto [a, b] = SocketPair().value();
    // Plain HTTP bytes are queued before the server starts, so its first read sees a request
    // instead of a ClientHello.
    ASSERT_TRUE(a->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
    std::unique_ptr<Conn> inner = std::move(b);
    if (memory) inner = std::make_unique<OpaqueConn>(std::move(inner));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto r = TlsServer(ctx, std::move(inner), cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrTlsHandshake())) << r.error().Message();
    // The server recognizes plain text and fails at once, rather than waiting for a handshake that
    // never comes.
    EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded())) << "refused at once, not timed out";
    EXPECT_EQ(r.error().Message(), "tls: handshake failed: http request");
    cancel();
  }
}

// The peer end b stays open and is never read, so the handshake only ends when the context fires.
// OpaqueConn is used so the memory-buffer path must also honor the context.
TEST(TlsTest, HandshakeBoundedByContext) {
  auto cfg = TlsConfig::NewClient(ClientOptions()).value();
  for (bool cancel_it : {true, false}) {
    SCOPED_TRACE(cancel_it ? "cancel" : "deadline");
    // The peer accepts the stream and never answers.
    auto [a, b] = SocketPair().value();
    // The cancel case cancels after 30 ms; the deadline case expires after 50 ms.
    auto [ctx, cancel] = cancel_it ? WithCancel(Context::Background())
                                   : WithTimeout(Context::Background(), 50ms);
    Task canceller;
    if (cancel_it) {
      canceller = Task::Start([c = cancel] {
        std::this_thread::sleep_for(30ms);
        c();
      });
    }
    auto t0 = std::chrono::steady_clock::now();
    auto r = TlsClient(ctx, std::make_unique<OpaqueConn>(std::move(a)), cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), cancel_it ? ErrCanceled() : ErrDeadlineExceeded())) << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // Releases the context in both branches.
    cancel();
  }
}

TEST(TlsTest, DialTlsOverTcp) {
  auto listener = ListenTcp("127.0.0.1:0").value();
  auto scfg = TlsConfig::NewServer(ServerOptions()).value();
  Task srv = Task::Start([&] {
    auto c = listener->Accept(Context::Background());
    ASSERT_TRUE(c.has_value());
    auto t = TlsServer(Context::Background(), std::move(*c), scfg);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    ASSERT_TRUE((*t)->Write("hello").has_value());
    (*t)->Close();
  });
  TlsOptions co = ClientOptions();
  co.server_name.clear();  // the host of the address is the name
  auto c = DialTls(Context::Background(), listener->Addr(), TlsConfig::NewClient(co).value());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->ServerName(), "127.0.0.1");
  // The TLS stream reports the address of the TCP socket below it.
  EXPECT_EQ((*c)->RemoteAddr(), listener->Addr());
  char buf[5];
  ASSERT_TRUE((*c)->ReadFull(buf).has_value());
  EXPECT_EQ(std::string_view(buf, 5), "hello");
  srv.Join();
  // By now the server has closed, and its close_notify makes the read return 0 rather than an
  // error.
  EXPECT_EQ((*c)->Read(buf).value(), 0u) << "close_notify ends the stream";
}

TEST(TlsTest, TlsInsideTls) {
  // As through an HTTPS proxy: the inner session runs over the outer TLS stream.
  auto outer = Connect(ClientOptions(), ServerOptions(), false);
  ASSERT_TRUE(outer.client.has_value() && outer.server.has_value());
  TestCert inner_cert = IssueCert(Certs().ca, {"inner.test"}, CertUse::kServer);
  TlsOptions so;
  so.certificate = TlsCertificate{inner_cert.cert_pem, inner_cert.key_pem};
  so.alpn = {"h2"};
  TlsOptions co = ClientOptions();
  co.server_name = "inner.test";
  co.alpn = {"h2"};
  auto scfg = TlsConfig::NewServer(so).value();
  auto ccfg = TlsConfig::NewClient(co).value();
  Result<std::unique_ptr<TlsConn>> inner_server = Fail("not run");
  // The outer server TlsConn becomes the Conn below the inner session; the outer client does the
  // same at 614.
  Task t = Task::Start([&] { inner_server = TlsServer(Context::Background(), std::move(*outer.server), scfg); });
  auto inner_client = TlsClient(Context::Background(), std::move(*outer.client), ccfg);
  t.Join();
  ASSERT_TRUE(inner_client.has_value()) << inner_client.error().Message();
  ASSERT_TRUE(inner_server.has_value()) << inner_server.error().Message();
  EXPECT_EQ((*inner_client)->NegotiatedProtocol(), "h2");
  EXPECT_EQ((*inner_server)->ServerName(), "inner.test");
  ASSERT_TRUE((*inner_client)->Write("through").has_value());
  char buf[7];
  ASSERT_TRUE((*inner_server)->ReadFull(buf).has_value());
  EXPECT_EQ(std::string_view(buf, 7), "through");
  // Closing the inner stream closes the outer one below it, which wakes a blocked reader.
  Task closer = Task::Start([&] {
    std::this_thread::sleep_for(20ms);
    (*inner_server)->Close();
  });
  // Closing the inner server closes the outer stream below it, which ends this blocked read with
  // an error.
  auto r = (*inner_server)->Read(buf);
  EXPECT_FALSE(r.has_value());
  closer.Join();
}

// ---- real peers: the openssl command and curl ----

class TlsInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time from sharing a
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("tls_interop_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    Put("ca.pem", Certs().ca.cert_pem);
    Put("other-ca.pem", Certs().other_ca.cert_pem);
    Put("server.pem", Certs().server.cert_pem);
    Put("server.key", Certs().server.key_pem);
    Put("client.pem", Certs().client.cert_pem);
    Put("client.key", Certs().client.key_pem);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Put(const std::string& name, const std::string& data) { std::ofstream(dir_ / name) << data; }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  // Serves one TLS connection: reads up to the end of an HTTP head, answers, closes.
  struct OneShot {
    // These fields are written by the serving task, so they may be read only after task.Join.
    std::unique_ptr<Listener> listener;
    Task task;
    std::string request;
    std::string alpn;
    std::string sni;
    std::vector<std::string> peer;
    std::string error;
  };
  std::unique_ptr<OneShot> Serve(const TlsOptions& so) {
    auto s = std::make_unique<OneShot>();
    s->listener = ListenTcp("127.0.0.1:0").value();
    auto cfg = TlsConfig::NewServer(so).value();
    // The OneShot is heap-allocated, so raw stays valid after s is returned and moved.
    OneShot* raw = s.get();
    s->task = Task::Start([raw, cfg] {
      // The 20 s limit bounds both Accept and the handshake, so a tool that never connects cannot
      // hang the task.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      CancelOnExit guard(cancel);
      auto c = raw->listener->Accept(ctx);
      // An accept failure leaves error empty.
      if (!c) return;
      auto t = TlsServer(ctx, std::move(*c), cfg);
      if (!t) {
        raw->error = t.error().Message();
        return;
      }
      raw->alpn = (*t)->NegotiatedProtocol();
      raw->sni = (*t)->ServerName();
      raw->peer = (*t)->PeerCertificatesPem();
      char buf[4096];
      // Reads until the blank line that ends an HTTP head, or until end of stream or an error.
      while (raw->request.find("\r\n\r\n") == std::string::npos) {
        auto n = (*t)->Read(buf);
        if (!n || *n == 0) break;
        raw->request.append(buf, *n);
      }
      (void)(*t)->Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      (void)(*t)->CloseWrite();
    });
    return s;
  }

  std::filesystem::path dir_;
};

// Any tool run is limited to 30 s. When the process cannot run, a default ProcessResult is
// returned, so later expectations fail instead of the test crashing.
ProcessResult RunTool(std::vector<std::string> argv, std::optional<std::string> in = std::nullopt) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  CancelOnExit guard(cancel);
  auto r = RunProcess(ctx, {.argv = std::move(argv), .stdin_data = std::move(in)});
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(ProcessResult{});
}

TEST_F(TlsInteropTest, CurlAgainstOurServer) {
  TlsOptions so = ServerOptions();
  so.alpn = {"http/1.1"};
  auto srv = Serve(so);
  std::string port = std::to_string(srv->listener->Port());
  auto r = RunTool({"curl", "-sS", "--http1.1", "--cacert", P("ca.pem"), "--resolve", "server.test:" + port + ":127.0.0.1",
                "https://server.test:" + port + "/hello"});
  EXPECT_TRUE(r.Success()) << r.err;
  EXPECT_EQ(r.out, "ok");
  srv->task.Join();
  EXPECT_EQ(srv->request.rfind("GET /hello HTTP/1.1\r\n", 0), 0u) << srv->request;
  EXPECT_EQ(srv->alpn, "http/1.1");
  EXPECT_EQ(srv->sni, "server.test");

  // curl refuses our server when it trusts another CA.
  auto srv2 = Serve(so);
  port = std::to_string(srv2->listener->Port());
  auto bad = RunTool({"curl", "-sS", "--cacert", P("other-ca.pem"), "--resolve", "server.test:" + port + ":127.0.0.1",
                  "https://server.test:" + port + "/"});
  EXPECT_EQ(bad.exit_code, 60) << bad.err;  // peer certificate cannot be authenticated
  srv2->task.Join();
  // The server records the handshake error caused by curl's refusal.
  EXPECT_FALSE(srv2->error.empty());
}

TEST_F(TlsInteropTest, OpensslClientWithClientCertificate) {
  TlsOptions so = ServerOptions();
  so.alpn = {"h2", "http/1.1"};
  so.client_auth = TlsClientAuth::kRequireAndVerify;
  so.ca_pem = Certs().ca.cert_pem;
  auto srv = Serve(so);
  // -verify_return_error makes s_client abort on a failed server check, and -cert/-key present the
  // client certificate that the server requires.
  auto r = RunTool({"openssl", "s_client", "-connect", srv->listener->Addr(), "-servername", "server.test", "-CAfile",
                P("ca.pem"), "-verify_return_error", "-verify_hostname", "server.test", "-alpn", "http/1.1",
                "-cert", P("client.pem"), "-key", P("client.key"), "-quiet"},
               "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  srv->task.Join();
  EXPECT_TRUE(srv->error.empty()) << srv->error;
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(srv->alpn, "http/1.1");
  // The openssl command completes the chain from its CA file: leaf first, then the CA.
  ASSERT_EQ(srv->peer.size(), 2u);
  EXPECT_EQ(srv->peer[0], Certs().client.cert_pem);
  EXPECT_EQ(srv->peer[1], Certs().ca.cert_pem);

  // Without its certificate the client is refused.
  auto srv2 = Serve(so);
  // No -cert is given, so the server refuses during the handshake.
  RunTool({"openssl", "s_client", "-connect", srv2->listener->Addr(), "-CAfile", P("ca.pem"), "-quiet"},
      "GET / HTTP/1.1\r\n\r\n");
  srv2->task.Join();
  EXPECT_FALSE(srv2->error.empty());
  // No request was read, because the handshake failed first.
  EXPECT_TRUE(srv2->request.empty());
}

TEST_F(TlsInteropTest, OurClientAgainstOpensslServer) {
  for (std::string version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // A free port: bind, note it, release it for s_server.
    uint16_t port = ListenTcp("127.0.0.1:0").value()->Port();
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<ProcessResult> server = Fail("not run");
    // -Verify 1 makes s_server require a client certificate, -www answers with a status page, and
    // -naccept 1 serves a single connection.
    Task t = Task::Start([&, ctx = ctx] {
      server = RunProcess(ctx, {.argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", P("server.pem"), "-key", P("server.key"), "-alpn", "h2,http/1.1",
                                         "-Verify", "1", "-CAfile", P("ca.pem"), "-www", "-naccept", "1", version},
                                .kill_grace = 200ms});
    });
    TlsOptions co = ClientOptions();
    co.alpn = {"h2"};
    co.certificate = TlsCertificate{Certs().client.cert_pem, Certs().client.key_pem};
    auto cfg = TlsConfig::NewClient(co).value();
    Result<std::unique_ptr<TlsConn>> c = Fail("not tried");
    // Retries up to 200 times, 20 ms apart (about 4 s), while the connection is refused. A
    // handshake error stops the loop at once, since the server is already listening.
    for (int i = 0; i < 200; ++i) {  // until s_server listens
      c = DialTls(Context::Background(), "127.0.0.1:" + std::to_string(port), cfg);
      if (c || Is(c.error(), ErrTlsHandshake())) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_EQ((*c)->Version(), version == "-tls1_2" ? kTls12 : kTls13);
    EXPECT_EQ((*c)->NegotiatedProtocol(), "h2");
    auto chain = (*c)->PeerCertificatesPem();
    // Two certificates arrive; only the leaf is compared.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], Certs().server.cert_pem);
    ASSERT_TRUE((*c)->Write("GET / HTTP/1.0\r\n\r\n").has_value());
    std::string page;
    char buf[4096];
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      page.append(buf, *n);
    }
    // The page from s_server's -www mode starts with "HTTP/1.0 200 ok".
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
    // Stops s_server if it is still running, so t.Join returns.
    cancel();
    t.Join();
  }
}

}  // namespace
}  // namespace corvane::base
