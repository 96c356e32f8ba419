/*
 * Tests the tunnel client end to end against an in-process gateway fixture: opening the tunnel
 * over plain or TLS endpoints and through an HTTP proxy, dialing out through it, token updates,
 * and reverse dials that the gateway opens back into the client. One test CA per process is
 * written to a per-pid directory and exported through SSL_CERT_FILE before the first test, and the
 * gateway, the tinyproxy and the openssl s_server subprocesses take their certificates from that
 * directory. Loopback servers run a per-connection callback on background tasks, and the read
 * helpers set deadlines so a silent peer ends a test instead of hanging it. Reverse-dial tests
 * collect observer callbacks under a mutex and poll until the closed callback has fired.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/net.h"
#include "base/testing/threads.h"
#include "base/testing/testca.h"
#include "pellib/tunnel/server.h"
#include "pellib/tunnel/tunnel.h"
#include "pellib/vantry/vantry.h"
#include "tests/fixtures/tunnelgw/gateway.h"
#include "tests/fixtures/yamuxpeer/process.h"
#include "yamux/frame.h"

namespace corvane::pellib::tunnel {
namespace {

using namespace std::chrono_literals;
using fixtures::TunnelGateway;
using fixtures::TunnelGatewayOptions;

// One test CA for the whole binary, installed as the "system" trust store through
// SSL_CERT_FILE before any TLS context is made.
struct Pki {
  // Authority whose certificate becomes the trust store for every TLS client in the process.
  base::testing::TestCa ca;
  base::testing::TestCert server;
  // Per-process directory holding the PEM files and tinyproxy configs; Environment::TearDown
  // removes it.
  std::string dir;
};

const Pki& TestPki() {
  // The function-local static builds the PKI once, on first use, and every later call returns the
  // same object. The files are written before SSL_CERT_FILE is set, so the path already exists
  // when a TLS context reads it.
  static const Pki pki = [] {
    Pki p;
    p.ca = base::testing::MakeTestCa();
    p.server = base::testing::IssueCert(p.ca, {"127.0.0.1", "localhost"}, base::testing::CertUse::kServer);
    // The pid suffix keeps test binaries that run at the same time from sharing or deleting each
    // other's files.
    p.dir = fixtures::BinaryDir() + "/tunnel-test-" + std::to_string(::getpid());
    std::filesystem::create_directories(p.dir);
    std::ofstream(p.dir + "/ca.pem") << p.ca.cert_pem;
    std::ofstream(p.dir + "/server.pem") << p.server.cert_pem;
    std::ofstream(p.dir + "/server.key") << p.server.key_pem;
    ::setenv("SSL_CERT_FILE", (p.dir + "/ca.pem").c_str(), 1);
    return p;
  }();
  return pki;
}

class Environment : public ::testing::Environment {
 public:
  // Calling TestPki here sets SSL_CERT_FILE before any test runs, so no TLS context can be made
  // before the test CA is installed.
  void SetUp() override { TestPki(); }
  void TearDown() override { std::filesystem::remove_all(TestPki().dir); }
};
// Registering during static initialisation makes gtest run SetUp and TearDown around all tests;
// gtest takes ownership of the pointer.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// With tls true the fixture gets the test server leaf and serves https; with false the certificate
// stays unset and the gateway is plain HTTP. On a start failure it records a non-fatal failure
// with the error text and returns nullptr.
std::unique_ptr<TunnelGateway> StartGateway(TunnelGatewayOptions opts = {}, bool tls = true) {
  if (tls) opts.certificate = base::TlsCertificate{TestPki().server.cert_pem, TestPki().server.key_pem};
  auto gw = TunnelGateway::Start(opts);
  EXPECT_TRUE(gw) << gw.error().Message();
  return gw ? std::move(*gw) : nullptr;
}

// A loopback server that runs `serve` for each connection.
class LoopbackServer {
 public:
  // Binding port 0 lets the OS pick a free port, which Addr reports. The accept loop runs until
  // Accept fails, which the destructor forces by cancelling ctx_ and closing the listener. Each
  // accepted connection gets its own task, so a slow serve callback does not block later
  // connections.
  explicit LoopbackServer(std::function<void(base::Conn&)> serve) : serve_(std::move(serve)) {
    auto l = base::ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    task_ = base::Task::Start([this] {
      std::vector<base::Task> tasks;
      for (;;) {
        auto c = listener_->Accept(ctx_);
        if (!c) break;
        // The connection is shared with its task so it outlives this loop iteration; the task
        // closes it after serve_ returns, which gives the peer EOF.
        std::shared_ptr<base::Conn> conn(std::move(*c));
        tasks.push_back(base::Task::Start([this, conn] {
          serve_(*conn);
          conn->Close();
        }));
      }
    });
  }
  // The accept loop is stopped twice over, by cancelling its context and by closing the listener,
  // and only then is the accept task dropped.
  ~LoopbackServer() {
    cancel_();
    listener_->Close();
    task_ = {};
  }
  std::string Addr() const { return listener_->Addr(); }

 private:
  std::function<void(base::Conn&)> serve_;
  std::unique_ptr<base::Listener> listener_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Task task_;
};

// Copies each chunk back until EOF, a read error or a failed write; a zero-length read counts as
// EOF.
void Echo(base::Conn& c) {
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return;
    if (!c.Write(std::string_view(buf.data(), *n))) return;
  }
}

// Reads only the request head and answers with a fixed 5-byte body and Connection: close. The
// server then closes the socket, so a client reading to EOF ends right after "hello".
void HelloWeb(base::Conn& c) {
  std::string buffered;
  auto req = base::ReadRequestHead(c, buffered);
  if (!req) return;
  (void)c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
}

// Reads until EOF or any error, a passed deadline included, and returns whatever was collected. A
// timeout therefore shows up as a short string rather than as an error.
std::string ReadAll(base::Conn& c, std::chrono::seconds limit = 10s) {
  c.SetReadDeadline(std::chrono::system_clock::now() + limit);
  std::string out;
  std::vector<char> buf(4096);
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Returns an empty string when fewer than n bytes arrive within 10 seconds, so a comparison with
// the expected text fails instead of blocking.
std::string ReadN(base::Conn& c, std::size_t n) {
  std::string out(n, '\0');
  c.SetReadDeadline(std::chrono::system_clock::now() + 10s);
  if (!c.ReadFull(out)) return "";
  return out;
}

// The default token is the one the gateway fixture accepts; the "bad" case below gets 401 with it
// changed.
base::Result<std::shared_ptr<Client>> Connect(const TunnelGateway& gw, const std::string& token = "test-token",
                                              const ProxyConfig* proxy = nullptr,
                                              const std::vector<ClientOption>& opts = {}) {
  return NewClient(base::Context::Background(), gw.URL(), token, proxy, opts);
}

// True only if the close channel reports ErrClosed within the limit. A received value or a passed
// deadline both give false.
bool WaitClosed(Client& c, std::chrono::milliseconds limit = 10s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto r = c.CloseChannel().Recv(ctx);
  return !r && base::Is(r.error(), base::ErrClosed());
}

// ---- opening the tunnel ----

TEST(NewClient, HttpsGatewayCarriesHttpStreamsAndTokenUpdates) {
  auto gw = StartGateway();
  LoopbackServer web(HelloWeb);
  auto client = Connect(*gw);
  ASSERT_TRUE(client) << client.error().Message();

  auto conn = (*client)->DialConnect(base::Context::Background(), web.Addr());
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(ReadAll(**conn).ends_with("\r\n\r\nhello"));
  // The gateway records each CONNECT target, so exactly one dial must have reached it, and for the
  // web server's address.
  EXPECT_EQ(gw->ConnectTargets(), std::vector<std::string>{web.Addr()});

  // A 1000-byte token followed by a short one: both must arrive intact and in the order they were
  // sent.
  const std::string token(1000, 't');
  ASSERT_TRUE((*client)->UpdateToken(base::Context::Background(), token));
  ASSERT_TRUE((*client)->UpdateToken(base::Context::Background(), "renewed"));
  EXPECT_EQ(gw->TokenUpdates(), (std::vector<std::string>{token, "renewed"}));

  (*client)->Close();
  (*client)->Close();
  // Close was called twice above; the second call must not disturb shutdown, and the close channel
  // must still end with ErrClosed.
  EXPECT_TRUE(WaitClosed(**client));
}

TEST(NewClient, PlainGatewayAndRefusedSetUps) {
  // An http URL with no certificate: the tunnel must open without TLS.
  auto plain = StartGateway({}, false);
  auto ok = Connect(*plain);
  ASSERT_TRUE(ok) << ok.error().Message();

  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::string want;
  };
  auto gw = StartGateway();
  TunnelGatewayOptions refusing;
  refusing.refuse_status = 407;
  auto refuser = StartGateway(refusing);
  // Each refusal message carries the status and the response body; an unknown scheme fails before
  // any connection is made.
  const Case cases[] = {
      {"wrong token", gw->URL(), "bad", "CONNECT response must be 200, got 401: unauthorized"},
      {"refused", refuser->URL(), "test-token", "CONNECT response must be 200, got 407: refused"},
      {"unsupported scheme", "ftp://127.0.0.1:1", "t", "unsupported endpoint scheme: ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewClient(base::Context::Background(), c.url, c.token, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  ProxyConfig socks;
  socks.url = "socks5://127.0.0.1:1080";
  // A socks5 proxy URL is rejected by its scheme alone; nothing listens on that port.
  auto r = NewClient(base::Context::Background(), gw->URL(), "t", &socks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported proxy scheme: socks5");
  // An empty proxy URL is a direct connection.
  ProxyConfig none;
  EXPECT_TRUE(NewClient(base::Context::Background(), gw->URL(), "test-token", &none));
}

// A raw endpoint that answers the CONNECT with `answer` and then runs `after`.
class RawEndpoint {
 public:
  // An empty answer writes nothing after the request head, which leaves `after` free to write its
  // own bytes or to stay silent.
  RawEndpoint(std::string answer, std::function<void(base::Conn&)> after = {})
      : server_([answer = std::move(answer), after = std::move(after)](base::Conn& c) {
          std::string buffered;
          if (!base::ReadRequestHead(c, buffered)) return;
          if (!answer.empty() && !c.Write(answer)) return;
          if (after) after(c);
        }) {}
  std::string URL() const { return "http://" + server_.Addr(); }

 private:
  LoopbackServer server_;
};

TEST(NewClient, UnknownProtocolAndSilentGateway) {
  // The protocol header names a protocol other than yamux, so the client must refuse it even
  // though the status is 200.
  RawEndpoint other("HTTP/1.1 200 OK\r\nX-Pellory-Tunnel-Protocol: pelmux2\r\n\r\n");
  auto r = NewClient(base::Context::Background(), other.URL(), "t", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown Pellory tunnel protocol: pelmux2");

  // The endpoint reads but never answers. The 200 ms context deadline must end the wait for the
  // answer, and the 4 s bound is below the endpoint's own 5 s read, so it proves the early exit
  // came from the context.
  RawEndpoint silent("", [](base::Conn& c) { ReadAll(c, 5s); });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  r = NewClient(ctx, silent.URL(), "t", nullptr);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(r.error().Message().starts_with("failed to read CONNECT response")) << r.error().Message();
}

// A proxy that refuses with a chunked body (its coding name in capitals) and keeps the
// connection open: the answer ends with its last chunk, not with the connection.
TEST(NewClient, ProxyRefusalWithChunkedBodyOnAKeptAliveConnection) {
  RawEndpoint proxy(
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
      "Transfer-Encoding: Chunked\r\n\r\n7\r\ndenied!\r\n0\r\n\r\n",
      [](base::Conn& c) { ReadAll(c, 30s); });
  ProxyConfig cfg;
  cfg.url = proxy.URL();
  auto r = NewClient(base::Context::Background(), "https://127.0.0.1:1", "t", &cfg);
  ASSERT_FALSE(r);
  // "denied!" is the 7-byte chunk body; the message holds it without the chunk framing.
  EXPECT_EQ(r.error().Message(), "CONNECT response must be 200, got 407: denied!");
}

TEST(NewClient, BytesRightBehindTheAnswerReachTheSession) {
  // The gateway pings in the same packet as its answer; the ping must be answered.
  std::atomic<bool> acked{false};
  // Header and ping go out in one Write, so the client's read of the head probably takes ping
  // bytes too. Those bytes must reach the yamux session, not be dropped with the head.
  RawEndpoint eager("", [&](base::Conn& c) {
    std::string out = "HTTP/1.1 200 OK\r\nX-Pellory-Tunnel-Protocol: yamux\r\n\r\n";
    std::string ping(yamux::kHeaderSize, '\0');
    // 77 is the ping's value; the client's ACK must carry it back in the length field, which the
    // loop below checks.
    yamux::EncodeHeader({0, yamux::FrameType::kPing, yamux::kFlagSyn, 0, 77}, ping.data());
    if (!c.Write(out + ping)) return;
    c.SetReadDeadline(std::chrono::system_clock::now() + 5s);
    for (;;) {
      char hdr[yamux::kHeaderSize];
      if (!c.ReadFull(hdr)) return;
      auto h = yamux::DecodeHeader(hdr);
      if (h.type == yamux::FrameType::kPing && h.flags == yamux::kFlagAck && h.length == 77) {
        acked = true;
        return;
      }
    }
  });
  auto r = NewClient(base::Context::Background(), eager.URL(), "t", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  // Polls for up to 500 × 10 ms = 5 s for the endpoint thread to see the ACK.
  for (int i = 0; i < 500 && !acked; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(acked);
}

TEST(Client, RefusedDialsAndTunnelDown) {
  auto gw = StartGateway();
  LoopbackServer web(HelloWeb);
  // The fixture refuses this destination, and the client must map that refusal to
  // vantry::ErrForbidden.
  gw->Forbid("127.0.0.1:9");
  auto client = Connect(*gw);
  ASSERT_TRUE(client) << client.error().Message();

  auto f = (*client)->DialConnect(base::Context::Background(), "127.0.0.1:9");
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), vantry::ErrForbidden()));
  EXPECT_EQ(f.error().Message(), "forbidden: destination denied by policy");
  // A non-loopback destination gets the fixture's 502, and its body appears in the error message.
  auto other = (*client)->DialConnect(base::Context::Background(), "192.0.2.1:80");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "expected 200 OK CONNECT response, but got 502: only loopback destinations");

  // A caller that gives up first gets its context's error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is already cancelled, so the dial must fail with ErrCanceled rather than open a
  // stream.
  cancel();
  auto c = (*client)->DialConnect(ctx, web.Addr());
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled()));

  // Once the gateway stops and the session has closed, both new dials and token updates must fail
  // with ErrTunnelDown.
  gw->Stop();
  ASSERT_TRUE(WaitClosed(**client));
  auto down = (*client)->DialConnect(base::Context::Background(), web.Addr());
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::Is(down.error(), ErrTunnelDown()));
  EXPECT_TRUE(down.error().Message().starts_with("tunnel client: tunnel down or not usable: ")) << down.error().Message();
  auto tok = (*client)->UpdateToken(base::Context::Background(), "x");
  ASSERT_FALSE(tok);
  EXPECT_TRUE(base::Is(tok.error(), ErrTunnelDown()));
}

TEST(Client, HttpClientUsesRawStreams) {
  auto gw = StartGateway();
  auto client = Connect(*gw);
  ASSERT_TRUE(client);
  // Requests from this client travel over tunnel streams; the gateway fixture answers with the
  // method, path with query, and host in the body.
  auto http = (*client)->HTTPClient();
  // Plain HTTP on the stream even for an https URL: the tunnel adds no TLS of its own.
  auto r = http->Do(base::Context::Background(), {"GET", "https://api.example.com/v1/ping?x=1", {}, ""});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // The fixture's echoed body shows that only the path and query reached it as the target, with
  // the URL's host as a separate field.
  EXPECT_EQ(r->body, "GET /v1/ping?x=1 api.example.com");
}

TEST(Client, TokenUpdateHasATimeLimitAndNeedsAReply) {
  TunnelGatewayOptions silent;
  // With no reply configured, the gateway reads token updates but never answers them.
  silent.token_reply.reset();
  auto gw = StartGateway(silent);
  auto client = Connect(*gw);
  ASSERT_TRUE(client);
  // The 300 ms deadline must end the wait for the reply, and the error must wrap
  // ErrDeadlineExceeded under the "unable to read" prefix.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto r = (*client)->UpdateToken(ctx, "t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("unable to read token update response: ")) << r.error().Message();
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
}

// ---- through an upstream proxy ----

class Tinyproxy {
 public:
  // Binds port 0 to learn a free port, releases it, and writes a tinyproxy config for that port
  // into the PKI directory. A non-empty basic_auth becomes the BasicAuth line as given. tinyproxy
  // runs in the foreground (-d), and the constructor polls with TCP dials for up to 200 × 25 ms =
  // 5 s until it accepts.
  explicit Tinyproxy(const std::string& basic_auth = "") {
    auto l = base::ListenTcp("127.0.0.1:0");
    port_ = (*l)->Port();
    l->reset();
    conf_ = TestPki().dir + "/tinyproxy-" + std::to_string(port_) + ".conf";
    std::ofstream(conf_) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Critical\n"
                         << (basic_auth.empty() ? "" : "BasicAuth " + basic_auth + "\n");
    auto p = fixtures::Subprocess::Start({"tinyproxy", "-d", "-c", conf_}, {}, true);
    EXPECT_TRUE(p);
    proc_ = std::move(*p);
    for (int i = 0; i < 200; ++i) {
      if (base::DialTcp(base::Context::Background(), Addr())) break;
      std::this_thread::sleep_for(25ms);
    }
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_ = 0;
  std::string conf_;
  std::unique_ptr<fixtures::Subprocess> proc_;
};

TEST(NewClient, ThroughTinyproxyTheTokenOnlyTravelsInsideTls) {
  auto gw = StartGateway();
  LoopbackServer web(HelloWeb);
  // The two words are the user and password that tinyproxy requires; cfg.auth.basic below supplies
  // the same pair.
  Tinyproxy proxy("corv secret");
  ProxyConfig cfg;
  cfg.url = "http://" + proxy.Addr();
  cfg.auth.basic = std::make_shared<ProxyAuthBasic>(ProxyAuthBasic{"corv", "secret"});
  // A stale Proxy-Authorization and protocol header from the settings are replaced.
  cfg.connect_headers.Add("Proxy-Authorization", "Basic d3Jvbmc6d3Jvbmc=");
  cfg.connect_headers.Add(std::string(kProtocolHeader), "other");
  auto client = Connect(*gw, "test-token", &cfg);
  ASSERT_TRUE(client) << client.error().Message();
  auto conn = (*client)->DialConnect(base::Context::Background(), web.Addr());
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(ReadAll(**conn).ends_with("hello"));

  // basic is a shared_ptr, so changing the password here changes what the next Connect sends.
  cfg.auth.basic->password = "wrong";
  auto refused = Connect(*gw, "test-token", &cfg);
  ASSERT_FALSE(refused);
  // tinyproxy answers bad proxy credentials with 401.
  EXPECT_TRUE(refused.error().Message().starts_with("CONNECT response must be 200, got 401: ")) << refused.error().Message();
}

TEST(ProxyAuth, BasicHeader) {
  base::Headers h;
  h.Add("Proxy-Authorization", "Bearer x");
  ProxyAuth none;
  // Without basic credentials the header is left alone, the caller's Bearer value included.
  none.SetProxyAuthorizationHeader(h);
  EXPECT_EQ(h.Get("Proxy-Authorization"), "Bearer x");
  ProxyAuth basic{std::make_shared<ProxyAuthBasic>(ProxyAuthBasic{"Aladdin", "open sesame"})};
  basic.SetProxyAuthorizationHeader(h);
  // Values must hold exactly one entry: Set replaced the Bearer value instead of adding a second
  // one.
  EXPECT_EQ(h.Values("Proxy-Authorization"), std::vector<std::string_view>{"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="});
}

// ---- reverse dial ----

struct Recorded {
  // Guards every field below; observer callbacks run on client threads while the test reads these
  // fields.
  std::mutex mu;
  // One ConnectInfo per reverse dial that reached the observer.
  std::vector<ConnectInfo> infos;
  int dialed = 0;
  int handshakes = 0;
  const TLSResult* last_result = nullptr;
  bool splicing = false;
  // Filled by the closed callback: bytes sent to the destination, bytes received from it, and the
  // error the relay ended with, if any.
  std::optional<std::tuple<int64_t, int64_t, std::optional<base::Error>>> closed;
};

// The observer records each ConnectInfo and returns a fresh trace whose callbacks update the same
// record. rec is captured by shared_ptr, so the record lives as long as any callback that can
// still run.
ConnectObserver Observe(std::shared_ptr<Recorded> rec) {
  return [rec](const ConnectInfo& info) {
    std::lock_guard lock(rec->mu);
    rec->infos.push_back(info);
    auto t = std::make_shared<ConnectTrace>();
    t->dialed = [rec](auto, const auto&) {
      std::lock_guard l(rec->mu);
      ++rec->dialed;
    };
    t->handshake = [rec](const TLSResult*, auto, const auto&) {
      std::lock_guard l(rec->mu);
      ++rec->handshakes;
    };
    t->splicing = [rec](ByteCounter) {
      std::lock_guard l(rec->mu);
      rec->splicing = true;
    };
    t->closed = [rec](int64_t s, int64_t r, const std::optional<base::Error>& e) {
      std::lock_guard l(rec->mu);
      rec->closed.emplace(s, r, e);
    };
    return t;
  };
}

// Polls f every 10 ms for up to 5 s and reports whether it became true.
bool WaitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ReverseDial, TcpRelaysAndReportsToTheObserver) {
  auto gw = StartGateway();
  LoopbackServer echo(Echo);
  auto rec = std::make_shared<Recorded>();
  auto client = Connect(*gw, "test-token", nullptr, {WithConnectObserver(Observe(rec))});
  ASSERT_TRUE(client);
  // A plain TCP reverse dial; a 200 answer must carry no headers, since no TLS result applies.
  auto a = gw->ReverseDial(echo.Addr(), "tcp");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->head.status, 200);
  EXPECT_EQ(a->head.headers.Size(), 0u);
  ASSERT_TRUE(a->conn->Write("ping"));
  EXPECT_EQ(ReadN(*a->conn, 4), "ping");
  a->conn->Close();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard l(rec->mu);
    return rec->closed.has_value();
  }));
  std::lock_guard l(rec->mu);
  ASSERT_EQ(rec->infos.size(), 1u);
  EXPECT_EQ(rec->infos[0].addr, echo.Addr());
  EXPECT_EQ(rec->infos[0].dial_mode, "tcp");
  EXPECT_FALSE(rec->infos[0].proxied);
  EXPECT_EQ(rec->dialed, 1);
  // No handshake callback for tcp mode, while dialed and splicing each fire once.
  EXPECT_EQ(rec->handshakes, 0);
  EXPECT_TRUE(rec->splicing);
  // "ping" is 4 bytes, so 4 bytes were sent to the echo server and 4 came back.
  EXPECT_EQ(std::get<0>(*rec->closed), 4);
  EXPECT_EQ(std::get<1>(*rec->closed), 4);
  EXPECT_FALSE(std::get<2>(*rec->closed).has_value()) << std::get<2>(*rec->closed)->Message();
}

// A stream the gateway opens while no thread can be made is refused; the session goes on and
// serves the next one.
int ReverseDialWithoutThreads() {
  auto gw = StartGateway();
  LoopbackServer echo(Echo);
  auto client = Connect(*gw);
  if (!client) return 1;
  // One whole exchange first: the client serves and the echo server has taken its connection.
  auto first = gw->ReverseDial(echo.Addr(), "tcp");
  if (!first || first->head.status != 200 || !first->conn->Write("ping")) return 6;
  if (ReadN(*first->conn, 4) != "ping") return 7;
  first->conn->Close();
  // While the shortage holds, the gateway's dial must not get a 200; Allow lifts it before the
  // next dial, which must work normally.
  base::testing::ThreadShortage shortage;
  if (!shortage.Start()) return 2;
  auto refused = gw->ReverseDial(echo.Addr(), "tcp");
  shortage.Allow();
  if (refused && refused->head.status == 200) return 3;
  auto a = gw->ReverseDial(echo.Addr(), "tcp");
  if (!a || a->head.status != 200 || !a->conn->Write("ping")) return 4;
  return ReadN(*a->conn, 4) == "ping" ? 0 : 5;
}

TEST(ReverseDialDeathTest, StreamWithoutAThreadIsRefusedAndTheNextServed) {
  // Per the skip message, only root can run the child as a user with a thread limit.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user with a thread limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style re-executes the binary for the child. _Exit ends the child with the
  // function's code without running exit handlers or static destructors.
  EXPECT_EXIT(std::_Exit(ReverseDialWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

// The gateway ends its request with a half-close and the destination answers only after
// that end of stream: the answer must come back whole, and both ends close afterwards.
TEST(ReverseDial, AnswerAfterTheGatewaysHalfCloseComesBackWhole) {
  auto gw = StartGateway();
  // 2 << 20 is 2,097,152 bytes, far more than one read or write moves, so the relay has to carry
  // it in many pieces after the half-close.
  const std::string answer(2 << 20, 'a');
  std::string request_seen;
  // The server reads to EOF before writing, so it only answers after the gateway's half-close has
  // crossed the tunnel.
  LoopbackServer server([&](base::Conn& c) {
    request_seen = ReadAll(c);
    (void)c.Write(answer);
  });
  auto rec = std::make_shared<Recorded>();
  auto client = Connect(*gw, "test-token", nullptr, {WithConnectObserver(Observe(rec))});
  ASSERT_TRUE(client);
  auto a = gw->ReverseDial(server.Addr(), "tcp");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->head.status, 200);
  ASSERT_TRUE(a->conn->Write("request"));
  ASSERT_TRUE(a->conn->CloseWrite());
  const std::string got = ReadAll(*a->conn);
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  EXPECT_EQ(request_seen, "request");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard l(rec->mu);
    return rec->closed.has_value();
  }));
  std::lock_guard l(rec->mu);
  // "request" is 7 bytes sent to the destination, and the received count must equal the whole
  // answer.
  EXPECT_EQ(std::get<0>(*rec->closed), 7);
  EXPECT_EQ(std::get<1>(*rec->closed), static_cast<int64_t>(answer.size()));
  EXPECT_FALSE(std::get<2>(*rec->closed).has_value()) << std::get<2>(*rec->closed)->Message();
}

TEST(ReverseDial, BytesBehindTheRequestReachTheDestinationFirst) {
  auto gw = StartGateway();
  LoopbackServer echo(Echo);
  auto client = Connect(*gw);
  ASSERT_TRUE(client);
  // "early " goes to the client right behind the CONNECT request. The echo must return it before
  // "late", giving the 10 bytes read below (6 + 4).
  auto a = gw->ReverseDial(echo.Addr(), "tcp", std::nullopt, "CONNECT", "early ");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->head.status, 200);
  ASSERT_TRUE(a->conn->Write("late"));
  EXPECT_EQ(ReadN(*a->conn, 10), "early late");
}

class OpensslServer {
 public:
  // Reserves a free port the same way as Tinyproxy and starts s_server with the test leaf,
  // offering both h2 and http/1.1. With -rev it answers each line reversed. The constructor waits
  // for "ACCEPT" in its output before the server is used.
  OpensslServer() {
    auto l = base::ListenTcp("127.0.0.1:0");
    port_ = (*l)->Port();
    l->reset();
    const auto& pki = TestPki();
    auto p = fixtures::Subprocess::Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                          "-cert", pki.dir + "/server.pem", "-key", pki.dir + "/server.key", "-rev",
                                          "-alpn", "h2,http/1.1"},
                                         {}, true);
    EXPECT_TRUE(p);
    proc_ = std::move(*p);
    EXPECT_TRUE(proc_->WaitLine("ACCEPT", 10s));
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<fixtures::Subprocess> proc_;
};

TEST(ReverseDial, TlsToOpensslServerReportsTheHandshake) {
  struct Case {
    const char* name;
    std::string params;
    std::string implementation;
    std::string alpn;
  };
  // The standard client offers only http/1.1 and reports implementation "openssl". Both
  // fingerprint cases report "tlsfingerprint" and must end with h2.
  const Case cases[] = {
      {"standard client", R"({"nextProtos":["http/1.1"],"minVersion":772})", "openssl", "http/1.1"},
      {"chrome fingerprint", R"({"clientHelloID":"chrome"})", "tlsfingerprint", "h2"},
      {"firefox fingerprint", R"({"clientHelloID":"firefox","serverName":"localhost"})", "tlsfingerprint", "h2"},
  };
  auto gw = StartGateway();
  auto client = Connect(*gw);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer server;
    auto a = gw->ReverseDial(server.Addr(), "tls", c.params);
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_EQ(a->head.status, 200) << a->body;
    // The TLS result comes back as base64 of the JSON that DecodeTLSResultJSON reads.
    auto header = a->head.headers.Get(kTLSResultHeader);
    ASSERT_TRUE(header);
    auto json = Base64Decode(*header);
    ASSERT_TRUE(json);
    auto result = DecodeTLSResultJSON(*json);
    ASSERT_TRUE(result) << *json;
    EXPECT_EQ(result->version, 772);
    EXPECT_NE(result->cipher_suite, 0);
    EXPECT_EQ(result->implementation, c.implementation);
    EXPECT_EQ(result->negotiated_protocol, c.alpn);
    // s_server sends its leaf, and the CA too when it finds it in its trust store.
    ASSERT_FALSE(result->peer_certificates.empty());
    // The relayed bytes are the plaintext: s_server -rev answers each line reversed.
    ASSERT_TRUE(a->conn->Write("tunnel\n"));
    EXPECT_EQ(ReadN(*a->conn, 7), "lennut\n");
  }
}

TEST(ReverseDial, RefusalsAnswerAsSpecified) {
  auto tls_gw = StartGateway();
  auto plain_gw = StartGateway({}, false);
  LoopbackServer echo(Echo);
  // The listener is dropped when the lambda returns, which leaves an address that the dial-failure
  // case expects to refuse connections.
  auto closed_port = [] {
    auto l = base::ListenTcp("127.0.0.1:0");
    return (*l)->Addr();
  }();
  auto rec = std::make_shared<Recorded>();
  auto tls_client = Connect(*tls_gw, "test-token", nullptr, {WithConnectObserver(Observe(rec))});
  auto plain_client = Connect(*plain_gw, "test-token", nullptr, {WithConnectObserver(Observe(rec))});
  ASSERT_TRUE(tls_client && plain_client);

  struct Case {
    const char* name;
    TunnelGateway* gw;
    std::string method, target, mode;
    std::optional<std::string> params;
    int status;
    std::string body;
  };
  const std::string params_header(kTLSParamsHeader);
  // Bodies are compared as prefixes, so cases whose text ends in ": " still match whatever error
  // detail follows.
  const Case cases[] = {
      {"GET", tls_gw.get(), "GET", echo.Addr(), "tcp", {}, 405, "tunnel client server: method not allowed: GET\n"},
      {"no port", tls_gw.get(), "CONNECT", "127.0.0.1", "tcp", {}, 400,
       "tunnel client server: invalid host '127.0.0.1', must have host and port notation: "},
      {"no mode", tls_gw.get(), "CONNECT", echo.Addr(), "", {}, 400, "tunnel client server: unknown dial mode: ''\n"},
      {"tls on plain tunnel", plain_gw.get(), "CONNECT", echo.Addr(), "tls", "{}", 412,
       "tunnel client server: refusing to dial TLS over an unencrypted tunnel\n"},
      {"tls without params", tls_gw.get(), "CONNECT", echo.Addr(), "tls", {}, 502,
       "tunnel client server: tls handshake: missing " + params_header + " header\n"},
      {"unknown fingerprint", tls_gw.get(), "CONNECT", echo.Addr(), "tls", R"({"clientHelloID":"Chrome"})", 502,
       "tunnel client server: tls handshake: unknown client hello id: 'Chrome'\n"},
      {"dial failure", tls_gw.get(), "CONNECT", closed_port, "tcp", {}, 503,
       "tunnel client server: direct connect: failed to dial TCP to host '" + closed_port + "': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.gw->ReverseDial(c.target, c.mode, c.params, c.method);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->head.status, c.status);
    EXPECT_TRUE(a->body.starts_with(c.body)) << a->body;
  }
  std::lock_guard l(rec->mu);
  // GET and the missing port never reach the observer; the others do, once each.
  EXPECT_EQ(rec->infos.size(), 5u);
  // The first recorded info comes from the "no mode" case, since the GET and no-port cases never
  // reach the observer.
  EXPECT_EQ(rec->infos[0].dial_mode, "");
  EXPECT_EQ(rec->dialed, 3);  // tls without params, unknown fingerprint, dial failure
}

TEST(ReverseDial, ThroughTheUpstreamProxy) {
  auto gw = StartGateway();
  LoopbackServer echo(Echo);
  // No BasicAuth here, so the client's dial through the proxy needs no credentials.
  Tinyproxy proxy;
  ProxyConfig cfg;
  cfg.url = "http://" + proxy.Addr();
  auto rec = std::make_shared<Recorded>();
  auto client = Connect(*gw, "test-token", &cfg, {WithConnectObserver(Observe(rec))});
  ASSERT_TRUE(client) << client.error().Message();
  auto a = gw->ReverseDial(echo.Addr(), "tcp");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->head.status, 200) << a->body;
  ASSERT_TRUE(a->conn->Write("via proxy"));
  EXPECT_EQ(ReadN(*a->conn, 9), "via proxy");
  std::lock_guard l(rec->mu);
  ASSERT_EQ(rec->infos.size(), 1u);
  // proxied must be true: the client's outward dial went through the configured proxy.
  EXPECT_TRUE(rec->infos[0].proxied);
}

TEST(TLSResult, JsonKeepsMemberOrderAndOmitsEmpty) {
  // The empty negotiated protocol must be left out of the JSON, while version and cipherSuite are
  // always written. The single certificate appears base64-encoded.
  TLSResult r{772, 4865, "", "example.com", {"\x30\x82"}, "openssl"};
  EXPECT_EQ(EncodeTLSResultJSON(r),
            R"({"version":772,"cipherSuite":4865,"serverName":"example.com","peerCertificates":["MII="],"implementation":"openssl"})");
  auto back = DecodeTLSResultJSON(EncodeTLSResultJSON(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peer_certificates, r.peer_certificates);
}

// Names and protocols come from the destination's handshake as bytes, not text: encoding them
// must neither throw nor make JSON that the gateway cannot read.
TEST(TLSResult, BytesThatAreNotTextStillEncode) {
  // Each case puts bytes that are not valid UTF-8 into one string field. Encoding must not throw
  // and decoding must succeed, and a field's emptiness must survive the round trip even though its
  // bytes are replaced.
  const TLSResult cases[] = {
      {772, 4865, "h2\xff", "", {}, "openssl"},
      {772, 4865, "", "bad\xc3", {}, "openssl"},
      {772, 4865, "", "", {}, "\xed\xa0\x80"},
  };
  for (const auto& r : cases) {
    std::string json;
    ASSERT_NO_THROW(json = EncodeTLSResultJSON(r));
    auto back = DecodeTLSResultJSON(json);
    ASSERT_TRUE(back) << json;
    EXPECT_EQ(back->version, 772);
    EXPECT_EQ(back->negotiated_protocol.empty(), r.negotiated_protocol.empty());
    EXPECT_EQ(back->server_name.empty(), r.server_name.empty());
  }
}

}  // namespace
}  // namespace corvane::pellib::tunnel
