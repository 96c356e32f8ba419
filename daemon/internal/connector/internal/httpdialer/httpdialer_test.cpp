/*
 * Tests the CONNECT dialer against scripted proxies on loopback, a TLS proxy whose certificate
 * comes from a test CA, and squid when it is installed. FakeProxy gives each accepted connection
 * its own read-ahead buffer and hands it to a script. The script reads CONNECT heads, writes
 * canned answers and then echoes, so the dialed connection can be checked end to end. The cases
 * cover address derivation in New, the token header, challenge handling, body caps, cancellation,
 * failures before the exchange and certificate checks.
 */
#include "daemon/internal/connector/internal/httpdialer/httpdialer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/httphead.h"
#include "base/process.h"
#include "base/testing/testca.h"
#include "pellib/tunnel/tunnel.h"
#include "pellib/vantry/vantry.h"
#include "tests/fixtures/echo/echo.h"
#include "tests/fixtures/squid/squid.h"

namespace corvane::daemon::connector::httpdialer {
namespace {

using namespace std::chrono_literals;

using fixtures::LoopbackServer;

// A scripted proxy on loopback: each connection goes to the script.
std::unique_ptr<LoopbackServer> FakeProxy(std::function<void(base::Conn& conn, std::string& buffered)> script,
                                          std::optional<base::TlsCertificate> tls = std::nullopt) {
  auto s = LoopbackServer::Start(
      [script = std::move(script)](base::Conn& conn) {
        // A fresh string for each connection keeps the bytes read past one head with that
        // connection's script.
        std::string buffered;
        script(conn, buffered);
      },
      std::move(tls));
  // EXPECT rather than ASSERT, since gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(s);
  return std::move(*s);
}

// Reads exactly n bytes under a 10 s deadline. On failure it returns a marker string, so the
// comparison shows the failure instead of hanging.
std::string ReadN(base::Conn& conn, std::size_t n) {
  std::string out(n, '\0');
  conn.SetReadDeadline(std::chrono::system_clock::now() + 10s);
  if (!conn.ReadFull(out)) return "<read failed>";
  return out;
}

// Covers the default ports, an upper-case scheme, a path being dropped, bracketed IPv6 hosts and
// an unknown scheme falling back to plain ":8080".
TEST(HTTPTunnelNew, ProxyAddressAndTLSFollowTheURL) {
  struct Case {
    const char* url;
    bool tls;
    const char* addr;
  } cases[] = {
      {"https://gw.example", true, "gw.example:443"},
      {"HTTPS://gw.example/path", true, "gw.example:443"},
      {"https://gw.example:8443", true, "gw.example:8443"},
      {"http://gw.example", false, "gw.example:8080"},
      {"http://gw.example:80", false, "gw.example:80"},
      {"ftp://gw.example", false, "gw.example:8080"},
      {"https://[::1]", true, "[::1]:443"},
      {"https://[::1]:9443", true, "[::1]:9443"},
  };
  for (const auto& c : cases) {
    auto t = HTTPTunnel::New(c.url);
    ASSERT_TRUE(t) << c.url << ": " << t.error().Message();
    EXPECT_EQ(t->IsTLS(), c.tls) << c.url;
    EXPECT_EQ(t->ProxyAddr(), c.addr) << c.url;
  }
  // A URL without a scheme is rejected by New itself.
  EXPECT_FALSE(HTTPTunnel::New("gw.example:8080"));  // no scheme
  // An empty URL still builds a dialer. The failure comes at dial time from DialProxy, with
  // DialContext's prefix added.
  auto empty = HTTPTunnel::New("");
  ASSERT_TRUE(empty);
  auto c = empty->DialContext(base::Context::Background(), "tcp", "a.example:443");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "http_tunnel: unable to dial proxy: no gateway proxy address");
}

TEST(HTTPTunnel, SendsTheTokenAndKeepsBytesThatFollowTheAnswer) {
  std::mutex mu;
  base::RequestHead seen;
  auto proxy = FakeProxy([&](base::Conn& conn, std::string& buffered) {
    auto req = base::ReadRequestHead(conn, buffered);
    if (!req) return;
    {
      std::lock_guard lock(mu);
      seen = *req;
    }
    // The destination speaks first, in the same segment as the answer.
    if (!conn.Write("HTTP/1.1 200 Connection established\r\n\r\nHELLO")) return;
    LoopbackServer::Echo(conn);
  });
  auto t = HTTPTunnel::New("http://" + proxy->Addr(), {WithTokenFunc([] { return std::string("tok"); })});
  ASSERT_TRUE(t);
  auto c = t->DialContext(base::Context::Background(), "tcp", "dest.example:443");
  ASSERT_TRUE(c) << c.error().Message();
  // HELLO arrives here only if the read-ahead bytes were handed on with the connection.
  EXPECT_EQ(ReadN(**c, 5), "HELLO");
  ASSERT_TRUE((*c)->Write("ping"));
  EXPECT_EQ(ReadN(**c, 4), "ping");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.target, "dest.example:443");
  EXPECT_EQ(seen.headers.Get("Host").value_or(""), "dest.example:443");
  // The credential is the Basic scheme with base64 of "Bearer:tok".
  EXPECT_EQ(seen.headers.Get("Proxy-Authorization").value_or(""),
            "Basic " + pellib::tunnel::Base64Encode("Bearer:tok"));
}

// Each case scripts the proxy's answers to successive requests on one connection. It checks the
// dial's error message, whether the error is unauthorized, how many requests the proxy saw and
// that each carried the same credential.
TEST(HTTPTunnel, AnswersOfTheProxy) {
  const std::string basic = "Proxy-Authenticate: Basic realm=\"gw\"\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // one per request on the connection
    bool token = true;
    std::string want_err;  // empty: the dial succeeds
    bool unauthorized = false;
    int requests = 1;
  };
  // 70000 bytes exceeds kMaxChallengeBody (65536); 1,000,000 bytes exceeds kMaxErrorBody many
  // times over.
  std::string long_body(70000, 'x');
  std::string huge_body(1'000'000, 'y');
  // "second challenge is final" gets no further answer because a 407 is answered only once. "no
  // token" skips the challenge path since there are no credentials. The last case ends only
  // because reading stops at 65537 bytes, since the echo loop never closes.
  std::vector<Case> cases = {
      {"challenge answered once",
       {"HTTP/1.1 407 Auth\r\n" + basic + "Content-Length: 4\r\n\r\nauth", "HTTP/1.1 200 OK\r\n\r\n"},
       true, "", false, 2},
      {"chunked challenge",
       {"HTTP/1.1 407 Auth\r\n" + basic + "Transfer-Encoding: chunked\r\n\r\n4\r\nauth\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\n"},
       true, "", false, 2},
      {"second challenge is final",
       {"HTTP/1.1 407 Auth\r\n" + basic + "Content-Length: 4\r\n\r\nauth",
        "HTTP/1.1 407 Auth\r\n" + basic + "Content-Length: 4\r\n\r\ndeny"},
       true, "http_tunnel: failed proxying 407: deny", false, 2},
      {"revoked token",
       {"HTTP/1.1 407 Auth\r\n" + basic + "X-Token-Revoked: true\r\nContent-Length: 0\r\n\r\n"},
       true, "unauthorized", true, 1},
      {"other scheme",
       {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n"},
       true, "http_tunnel: expected auth type 'Basic', got: 'Negotiate'", false, 1},
      {"closes after challenge",
       {"HTTP/1.1 407 Auth\r\n" + basic + "Connection: close\r\nContent-Length: 0\r\n\r\n"},
       true, "http_tunnel: proxy closed the connection after its authentication challenge", false, 1},
      {"challenge without length",
       {"HTTP/1.1 407 Auth\r\n" + basic + "\r\n"},
       true, "http_tunnel: proxy closed the connection after its authentication challenge", false, 1},
      {"long challenge",
       {"HTTP/1.1 407 Auth\r\n" + basic + "Content-Length: 70000\r\n\r\n" + long_body},
       true, "http_tunnel: proxy authentication challenge is longer than 65536 bytes", false, 1},
      {"no token, no answer to the challenge",
       {"HTTP/1.1 407 Auth\r\n" + basic + "Content-Length: 4\r\n\r\ndeny"},
       false, "http_tunnel: failed proxying 407: deny", false, 1},
      {"rejected by the authentication service",
       {"HTTP/1.1 403 Forbidden\r\nContent-Length: 28\r\n\r\n(ostrel:authn): Unauthorized"},
       true, "unauthorized: (ostrel:authn): Unauthorized", true, 1},
      {"refusal body is capped",
       {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 1000000\r\n\r\n" + huge_body},
       true, "http_tunnel: failed proxying 502: " + std::string(65536, 'y'), false, 1},
      {"refusal body without length is capped without waiting for its end",
       {"HTTP/1.1 502 Bad Gateway\r\n\r\n" + huge_body},
       true, "http_tunnel: failed proxying 502: " + std::string(65536, 'y'), false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::vector<std::string> auths;
    auto proxy = FakeProxy([&](base::Conn& conn, std::string& buffered) {
      for (const auto& answer : tc.answers) {
        auto req = base::ReadRequestHead(conn, buffered);
        if (!req) return;
        {
          std::lock_guard lock(mu);
          auths.emplace_back(req->headers.Get("Proxy-Authorization").value_or(""));
        }
        if (!conn.Write(answer)) return;
      }
      LoopbackServer::Echo(conn);  // holds the connection open until the client leaves
    });
    std::vector<Option> opts;
    // Without this option no credential is built and the 407 goes straight to the refusal path.
    if (tc.token) opts.push_back(WithTokenFunc([] { return std::string("tok"); }));
    auto t = HTTPTunnel::New("http://" + proxy->Addr(), opts);
    ASSERT_TRUE(t);
    auto c = t->DialContext(base::Context::Background(), "tcp", "dest.example:443");
    if (tc.want_err.empty()) {
      ASSERT_TRUE(c) << c.error().Message();
      ASSERT_TRUE((*c)->Write("ping"));
      EXPECT_EQ(ReadN(**c, 4), "ping");
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Message(), tc.want_err);
      // Unauthorized is in the error chain only for the revoked-token and authentication-service
      // cases.
      EXPECT_EQ(base::Is(c.error(), pellib::vantry::ErrUnauthorized()), tc.unauthorized);
    }
    (c ? (*c)->Close() : void());
    std::lock_guard lock(mu);
    // Counts the CONNECT heads the proxy read: 2 when a challenge was answered, 1 otherwise.
    EXPECT_EQ(static_cast<int>(auths.size()), tc.requests);
    // Without a token no Proxy-Authorization header is sent, so every recorded value is empty.
    for (const auto& a : auths) EXPECT_EQ(a, tc.token ? "Basic " + pellib::tunnel::Base64Encode("Bearer:tok") : "");
  }
}

// The proxy reads the request and never answers. The canceller waits for that signal, so the
// cancel lands while the dialer is blocked reading the answer head, and CloseOnDone must break
// that read.
TEST(HTTPTunnel, CancelDuringTheExchangeEndsTheDialAtOnce) {
  base::Chan<std::monostate> got_request(1);
  auto proxy = FakeProxy([&](base::Conn& conn, std::string& buffered) {
    if (!base::ReadRequestHead(conn, buffered)) return;
    got_request.TrySend({});
    LoopbackServer::Echo(conn);  // never answers the CONNECT
  });
  auto t = HTTPTunnel::New("http://" + proxy->Addr());
  ASSERT_TRUE(t);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    (void)got_request.Recv(base::Context::Background());
    cancel();
  });
  auto c = t->DialContext(ctx, "tcp", "dest.example:443");
  canceller.join();
  ASSERT_FALSE(c);
  // DialContext puts the context error in front, so the message starts with "context canceled: ".
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled()));
  EXPECT_TRUE(c.error().Message().starts_with("context canceled: ")) << c.error().Message();
}

TEST(HTTPTunnel, FailuresBeforeTheExchange) {
  auto t = HTTPTunnel::New("http://127.0.0.1:1");
  ASSERT_TRUE(t);
  // The network check comes before any dial, so port 1 is never contacted.
  auto c = t->DialContext(base::Context::Background(), "udp", "dest.example:443");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "unsupported network type 'udp' (only 'tcp')");

  // A closed port.
  uint16_t port;
  {
    // The listener closes at the end of the block, leaving a port that refuses connections.
    auto l = base::ListenTcp("127.0.0.1:0");
    port = (*l)->Port();
  }
  t = HTTPTunnel::New("http://127.0.0.1:" + std::to_string(port));
  c = t->DialContext(base::Context::Background(), "tcp", "dest.example:443");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("http_tunnel: unable to dial proxy: ")) << c.error().Message();

  // A target that would smuggle a header line is never written.
  auto proxy = FakeProxy([](base::Conn& conn, std::string& buffered) { (void)base::ReadRequestHead(conn, buffered); });
  t = HTTPTunnel::New("http://" + proxy->Addr());
  // The CR LF in the target makes WriteRequestHead fail, so the proxy never receives a request.
  c = t->DialContext(base::Context::Background(), "tcp", "a.example:443\r\nX-Evil: 1");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("http_tunnel: unable to write request: ")) << c.error().Message();
}

TEST(HTTPTunnel, TLSToTheGatewayProxy) {
  auto ca = base::testing::MakeTestCa();
  auto cert = base::testing::IssueCert(ca, {"127.0.0.1"}, base::testing::CertUse::kServer);
  auto proxy = FakeProxy(
      [](base::Conn& conn, std::string& buffered) {
        if (!base::ReadRequestHead(conn, buffered)) return;
        if (!conn.Write("HTTP/1.1 200 OK\r\n\r\n")) return;
        LoopbackServer::Echo(conn);
      },
      base::TlsCertificate{cert.cert_pem, cert.key_pem});
  base::TlsOptions o;
  o.ca_pem = ca.cert_pem;
  auto cfg = base::TlsConfig::NewClient(o);
  ASSERT_TRUE(cfg);
  // This config trusts only the test CA, and the connection timeout bounds the connect and the
  // handshake together.
  auto t = HTTPTunnel::New("https://" + proxy->Addr(), {WithTLS(*cfg), WithConnectionTimeout(5s)});
  ASSERT_TRUE(t);
  auto c = t->DialContext(base::Context::Background(), "tcp", "dest.example:443");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Write("over tls"));
  EXPECT_EQ(ReadN(**c, 8), "over tls");

  // Without our CA the system roots do not trust the test gateway.
  t = HTTPTunnel::New("https://" + proxy->Addr(), {WithConnectionTimeout(5s)});
  c = t->DialContext(base::Context::Background(), "tcp", "dest.example:443");
  ASSERT_FALSE(c);
  // Verification fails during the TLS dial, and the ErrTlsVerify cause survives the dialer's
  // wrapping.
  EXPECT_TRUE(base::Is(c.error(), base::ErrTlsVerify())) << c.error().Message();
}

// Debian's squid as the gateway proxy: the user "Bearer" with the token passes; every other
// credential gets 407.
TEST(HTTPTunnel, SquidAsTheGatewayProxy) {
  if (!fixtures::Squid::Available()) GTEST_SKIP() << "squid is not installed (scripts/install-deps.sh)";
  auto squid = fixtures::Squid::Start("squid-token");
  ASSERT_TRUE(squid) << squid.error().Message();
  auto echo = LoopbackServer::StartEcho();
  ASSERT_TRUE(echo);

  auto t = HTTPTunnel::New((*squid)->URL(), {WithTokenFunc([] { return std::string("squid-token"); })});
  ASSERT_TRUE(t);
  auto c = t->DialContext(base::Context::Background(), "tcp", (*echo)->Addr());
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Write("through squid"));
  EXPECT_EQ(ReadN(**c, 13), "through squid");

  t = HTTPTunnel::New((*squid)->URL(), {WithTokenFunc([] { return std::string("stale-token"); })});
  c = t->DialContext(base::Context::Background(), "tcp", (*echo)->Addr());
  ASSERT_FALSE(c);
  // The stale credential is sent up front and again in answer to the first 407. The second 407
  // then ends the dial as a refusal.
  EXPECT_TRUE(c.error().Message().starts_with("http_tunnel: failed proxying 407: ")) << c.error().Message();

  // curl with other credentials: the fixture accepts exactly what the dialer sends.
  struct Cred {
    // nullopt sends no credentials. "bearer" in lower case is refused, so the user name is matched
    // with its case.
    std::optional<std::string> user;
    std::string want;
  } creds[] = {{"Bearer:squid-token", "200"}, {"bearer:squid-token", "407"}, {"Other:squid-token", "407"},
               {"Bearer:wrong", "407"}, {std::nullopt, "407"}};
  // "-p" makes curl tunnel even for an http URL, and "%{http_connect}" prints the status of the
  // CONNECT answer. Each credential is therefore judged on a CONNECT just like the dialer's.
  for (const auto& cr : creds) {
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "--max-time", "10", "-w", "%{http_connect}",
                                  "-p", "-x", (*squid)->URL()};
    if (cr.user) argv.insert(argv.end(), {"--proxy-user", *cr.user});
    argv.push_back("http://" + (*echo)->Addr() + "/");
    // RunProcess is given the argv vector, and the status code curl prints is compared from its
    // output.
    auto r = base::RunProcess(base::Context::Background(), {.argv = argv});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->out, cr.want) << cr.user.value_or("(none)");
  }
}

}  // namespace
}  // namespace corvane::daemon::connector::httpdialer
