/*
 * Drives the local proxy end to end through its loopback listener: the PAC file it serves, its
 * answers to CONNECT and to plain requests, the routes it picks for managed, unmanaged, denied and
 * paused hosts, the failure counting that starts health checks, the refresh of host lists, and
 * shutdown and listener release. Each test fills a Rig's options, calls Make and then Start, and
 * then talks to the proxy over sockets, through curl, or by calling DialUpstream. Connection
 * records published on a conntrack hub subscription are read back with NextClosed to check the
 * decision, each attempt's route and error, and the byte counts. Tests that need curl, node or
 * squid skip when the program is missing.
 */
#include "daemon/internal/connector/connector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "base/process.h"
#include "base/select.h"
#include "base/syserror.h"
#include "internal/logging/log.h"
#include "daemon/internal/connector/testing.h"
#include "tests/fixtures/echo/echo.h"
#include "tests/fixtures/squid/squid.h"
#include "tests/fixtures/tunnelgw/gateway.h"

namespace corvane::daemon::connector {
namespace {

using namespace std::chrono_literals;
using namespace testing_rig;
using fixtures::LoopbackServer;

// ---- the PAC file ----

const char* kPolicyWithDomains = R"(package main
domains := ["policy.example", "*.star.example", "*.ai.example", "policy.example"]
)";

// Each case fixes the manager's host lists, the policy text, the fail-closed switch and the
// default allow hosts, and compares the whole PAC body. A POST to the PAC path is also checked: it
// gets 405.
TEST(ConnectorPAC, FollowsHostListsPolicyDomainsAndBlockTraffic) {
  struct Case {
    std::string name;
    vantry::Info info;
    std::string policy;
    bool block = false;
    std::vector<std::string> allow;  // the temporary proxy's default allow hosts
    std::string want;                // with {addr} for the bound address
  };
  // The third list holds excluded hosts and the fourth managed ones, as the expected bodies show:
  // *.corp.example returns DIRECT, while *.ai.example and chat.example return the proxy.
  vantry::Info full{"", "", {"*.corp.example"}, {"*.ai.example", "chat.example"}};
  // In the policy case, "*.ai.example" (already managed) and the second "policy.example" do not
  // appear again. The bare domain "policy.example" becomes the pattern "*policy.example", so it
  // matches itself and any name ending in it. With traffic failing closed, the proxy line loses
  // its "; DIRECT" fallback.
  std::vector<Case> cases = {
      {"nothing to steer", {}, "", false, {}, "function FindProxyForURL(url, host) { \n\n\treturn \"DIRECT\";\n}"},
      {"hosts and policy domains", full, kPolicyWithDomains, false, {},
       "function FindProxyForURL(url, host) { \n"
       "\tif (shExpMatch(host, \"*.corp.example\")) { return \"DIRECT\"; }\n"
       "\tif (shExpMatch(host, \"*.ai.example\")) { return \"PROXY {addr}; DIRECT\"; }\n"
       "\tif (shExpMatch(host, \"chat.example\")) { return \"PROXY {addr}; DIRECT\"; }\n"
       "\tif (shExpMatch(host, \"*.star.example\")) { return \"PROXY {addr}; DIRECT\"; }\n"
       "\tif (shExpMatch(host, \"*policy.example\")) { return \"PROXY {addr}; DIRECT\"; }\n"
       "\n\treturn \"DIRECT\";\n}"},
      {"traffic fails closed", full, "", true, {},
       "function FindProxyForURL(url, host) { \n"
       "\tif (shExpMatch(host, \"*.corp.example\")) { return \"DIRECT\"; }\n"
       "\tif (shExpMatch(host, \"*.ai.example\")) { return \"PROXY {addr}\"; }\n"
       "\tif (shExpMatch(host, \"chat.example\")) { return \"PROXY {addr}\"; }\n"
       "\n\treturn \"DIRECT\";\n}"},
      {"temporary proxy of a forced authentication", full, "", true, {"login.example", "*.idp.example"},
       "function FindProxyForURL(url, host) { \n"
       "\tif (shExpMatch(host, \"login.example\")) { return \"DIRECT\"; }\n"
       "\tif (shExpMatch(host, \"*.idp.example\")) { return \"DIRECT\"; }\n"
       "\n\treturn \"PROXY 127.0.0.1\";\n}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeManager manager(tc.info);
    Rig rig;
    // The temporary proxy of a forced authentication runs without a manager, so its case leaves
    // the host lists out even though info is set.
    rig.opts.manager = tc.allow.empty() ? &manager : nullptr;
    rig.opts.default_allow_hosts = tc.allow;
    rig.opts.computed_policy = [p = tc.policy] { return p; };
    rig.opts.block_traffic_func = [b = tc.block] { return b; };
    ASSERT_TRUE(rig.Make());
    rig.Start();
    std::string want = tc.want;
    // Every placeholder is replaced. The search starts from the beginning each time, which is fine
    // because the inserted address never contains "{addr}".
    for (auto at = want.find("{addr}"); at != std::string::npos; at = want.find("{addr}")) {
      want.replace(at, 6, rig.proxy->ListenAddr());
    }
    auto pac = HttpExchange(rig.proxy->ListenAddr(), "GET /_pellory/proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(pac.status, 200);
    EXPECT_EQ(pac.body, want);
    // The query is not looked at; another method is a proxy request.
    auto query = HttpExchange(rig.proxy->ListenAddr(), "GET /_pellory/proxy.pac?v=2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(query.body, want);
    // A POST to the PAC path is handled as a proxy request. Like any other non-CONNECT request for
    // an unmanaged host, it is answered 405.
    auto post = HttpExchange(rig.proxy->ListenAddr(),
                             "POST /_pellory/proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(post.status, 405);
  }
}

// The PAC as a browser gets it: fetched with curl and run by an independent PAC engine, with
// host patterns and policy domains that would break a script written without escaping.
TEST(ConnectorPAC, EvaluatedByAnIndependentPACEngine) {
  // CORVANE_SOURCE_DIR locates the evaluator's test data. Without it, the data is looked up
  // relative to the working directory.
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "daemon/internal/pac/testdata/pac-eval";
  if (!HaveProgram("node") || !HaveProgram("curl")) GTEST_SKIP() << "node or curl is not installed";
  if (!std::filesystem::exists(dir / "node_modules/pac-resolver")) {
    GTEST_SKIP() << "PAC evaluator modules missing: run scripts/install-deps.sh";
  }
  // The managed pattern contains a quote and a backslash. The policy domain contains a quote, a
  // return statement and a line comment. If either were written into the script unescaped, the
  // string literal would end early and the script's results would change.
  FakeManager manager(vantry::Info{"", "", {"*.corp.example"}, {"*.ai.example", "q\"uote\\d.example"}});
  Rig rig;
  rig.opts.manager = &manager;
  rig.opts.block_traffic_func = [] { return false; };
  rig.opts.computed_policy = [] {
    return std::string("package main\ndomains := [\"policy.example\", \"x\\\";return \\\"PROXY evil:1\\\";//\"]\n");
  };
  ASSERT_TRUE(rig.Make());
  rig.Start();
  auto fetched = RunCurl({"-sS", "http://" + rig.proxy->ListenAddr() + "/_pellory/proxy.pac"});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  // The process id in the file name keeps concurrent runs from writing the same file.
  auto file = std::filesystem::temp_directory_path() / ("corvane-proxy-" + std::to_string(::getpid()) + ".pac");
  std::ofstream(file) << fetched.out;
  // eval.js receives the PAC file and the host names. It prints one line per host: the name, a tab
  // and FindProxyForURL's result.
  auto r = base::RunProcess(base::Context::Background(),
                            {.argv = {"node", (dir / "eval.js").string(), file.string(), "api.ai.example",
                                      "www.corp.example", "other.example", "a.policy.example", "quoted.example"}});
  std::filesystem::remove(file);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err << "\n" << fetched.out;
  const std::string proxy = "PROXY " + rig.proxy->ListenAddr() + "; DIRECT";
  // quoted.example gets DIRECT. Neither the escaped pattern nor the policy text turned into a rule
  // that matches it or returns "PROXY evil:1".
  EXPECT_EQ(r->out, "api.ai.example\t" + proxy + "\nwww.corp.example\tDIRECT\nother.example\tDIRECT\n" +
                        "a.policy.example\t" + proxy + "\nquoted.example\tDIRECT\n");
}

// ---- CONNECT ----

TEST(ConnectorConnect, CurlManagedThroughTheTunnelUnmanagedDirectDeniedRefused) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  auto web = WebServer();
  auto gw = StartTunnelGateway();
  ASSERT_TRUE(gw);
  FakeManager manager(vantry::Info{"", "", {}, {"localhost"}});
  conntrack::Hub& hub = NewHub();
  // Room for 1024 events, so the records of all requests in this test can queue until NextClosed
  // reads them.
  auto sub = hub.Subscribe(1024);
  Rig rig;
  rig.opts.manager = &manager;
  rig.opts.hub = &hub;
  rig.UseTunnel(*gw);
  // The Rego rule adds an exception whenever the endpoint is denied.example. The exception's text
  // becomes the refused record's error and the body of the plain refusal.
  rig.opts.computed_policy = [] {
    return std::string(
        "package main\nimport rego.v1\n"
        "exceptions contains \"denied.example is blocked\" if data.main.endpoint.is_host([\"denied.example\"])\n");
  };
  ASSERT_TRUE(rig.Make());
  rig.Start();
  const std::string proxy = "http://" + rig.proxy->ListenAddr();
  const std::string port = std::to_string(web->Port());

  // curl's "-p" makes it tunnel through CONNECT even for an http URL, so this request takes the
  // CONNECT path.
  auto managed = RunCurl({"-sS", "-p", "-x", proxy, "http://localhost:" + port + "/hello"});
  EXPECT_EQ(managed.exit_code, 0) << managed.err;
  EXPECT_EQ(managed.out, "hello");
  auto rec = NextClosed(*sub);
  EXPECT_EQ(rec.entry, "proxy");
  EXPECT_EQ(rec.decision, "Proxy");
  ASSERT_TRUE(rec.attempts && rec.attempts->size() == 1);
  EXPECT_EQ(rec.attempts->front().route, "vantry-tunnel");
  EXPECT_EQ(rec.attempts->front().error, "");
  // ConnectTargets lists what the gateway was asked to reach. The managed target
  // "localhost:<port>" must be among them.
  auto targets = gw->ConnectTargets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "localhost:" + port), targets.end());

  auto direct = RunCurl({"-sS", "-p", "-x", proxy, "http://127.0.0.1:" + port + "/hello"});
  EXPECT_EQ(direct.out, "hello") << direct.err;
  rec = NextClosed(*sub);
  EXPECT_EQ(rec.decision, "Direct");
  ASSERT_TRUE(rec.attempts && rec.attempts->size() == 1);
  EXPECT_EQ(rec.attempts->front().route, "direct-host");
  // An unchanged count shows the direct connection never touched the gateway.
  EXPECT_EQ(gw->ConnectTargets().size(), targets.size());  // the gateway saw nothing of it

  // "%{http_connect}" prints the status of curl's CONNECT response. The https URL makes curl use
  // CONNECT.
  auto denied = RunCurl({"-s", "-o", "/dev/null", "-w", "%{http_connect}", "-x", proxy, "https://denied.example/"});
  EXPECT_EQ(denied.out, "403");
  rec = NextClosed(*sub);
  EXPECT_EQ(rec.outcome, "refused");
  EXPECT_EQ(rec.error, "denied.example is blocked");
  // Also a request that is not a CONNECT.
  auto plain = RunCurl({"-s", "-w", " %{http_code}", "-x", proxy, "http://denied.example/"});
  EXPECT_EQ(plain.out, "denied.example is blocked\n 403");
}

// Bytes sent in the same write as the CONNECT header must still reach the destination after the
// 39-byte "HTTP/1.0 200 Connection established\r\n\r\n" answer.
TEST(ConnectorConnect, BytesPipelinedBehindTheConnectAreKept) {
  auto echo = LoopbackServer::StartEcho();
  ASSERT_TRUE(echo);
  conntrack::Hub& hub = NewHub();
  auto sub = hub.Subscribe(1024);
  Rig rig;
  rig.opts.hub = &hub;
  ASSERT_TRUE(rig.Make());
  rig.Start();
  auto c = base::DialTcp(base::Context::Background(), rig.proxy->ListenAddr());
  ASSERT_TRUE(c);
  const std::string target = (*echo)->Addr();
  ASSERT_TRUE((*c)->Write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nPIPELINED"));
  EXPECT_EQ(ReadExactly(**c, 39), "HTTP/1.0 200 Connection established\r\n\r\n");
  EXPECT_EQ(ReadExactly(**c, 9), "PIPELINED");
  ASSERT_TRUE((*c)->Write("more"));
  EXPECT_EQ(ReadExactly(**c, 4), "more");
  (*c)->Close();
  auto rec = NextClosed(*sub);
  // 13 is "PIPELINED" (9) plus "more" (4), counted in each direction. The CONNECT header and the
  // proxy's answer are not included.
  EXPECT_EQ(rec.bytes_sent, 13);
  EXPECT_EQ(rec.bytes_received, 13);
}

TEST(ConnectorConnect, AnswersThatAreNotATunnel) {
  // "*.Upper.example" is written with an upper-case letter, so the case-insensitive match is
  // tested on the pattern side as well.
  FakeManager manager(vantry::Info{"", "", {}, {"managed.example", "*.Upper.example"}});
  Rig rig;
  rig.opts.manager = &manager;
  ASSERT_TRUE(rig.Make());
  rig.Start();
  // A GET for an unmanaged host gets 405 with a message. A GET for a managed host gets 308 to the
  // https URL, keeping the host as sent, the port, the path and the query. A CONNECT without a
  // port gets 500. A header name with a space gets 400.
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string location;
  } cases[] = {
      {"GET http://other.example/x HTTP/1.1\r\nHost: other.example\r\n\r\n", 405,
       "This server only supports the CONNECT method. got GET on http://other.example/x\n", ""},
      {"GET http://managed.example/x?q=1 HTTP/1.1\r\nHost: managed.example\r\n\r\n", 308, "",
       "https://managed.example/x?q=1"},
      {"GET /y HTTP/1.1\r\nHost: managed.example:8080\r\n\r\n", 308, "", "https://managed.example:8080/y"},
      // Host names are the same in any case and with a final dot.
      {"GET /z HTTP/1.1\r\nHost: MANAGED.Example\r\n\r\n", 308, "", "https://MANAGED.Example/z"},
      {"GET /z HTTP/1.1\r\nHost: managed.example.\r\n\r\n", 308, "", "https://managed.example./z"},
      {"GET /z HTTP/1.1\r\nHost: chat.upper.EXAMPLE\r\n\r\n", 308, "", "https://chat.upper.EXAMPLE/z"},
      {"CONNECT nohost HTTP/1.1\r\nHost: nohost\r\n\r\n", 500,
       "unable to parse the host: address nohost: missing port in address\n", ""},
      {"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", 400, "Bad Request\n", ""},
  };
  for (const auto& tc : cases) {
    auto a = HttpExchange(rig.proxy->ListenAddr(), tc.request);
    EXPECT_EQ(a.status, tc.status) << tc.request;
    EXPECT_EQ(a.body, tc.body) << tc.request;
    EXPECT_EQ(a.location, tc.location) << tc.request;
  }
}

// CONNECT targets whose port is out of range are refused, never dialled on a port the number
// wraps around to; the echo server listens on the port each one would wrap onto.
TEST(ConnectorConnect, TargetsWithPortsOutOfRangeAreRefused) {
  auto echo = LoopbackServer::StartEcho();
  ASSERT_TRUE(echo);
  // Held as uint64_t so that adding 2^32 below cannot overflow.
  const uint64_t port = (*echo)->Port();
  Rig rig;
  ASSERT_TRUE(rig.Make());
  rig.Start();
  // With port 40000, for example, 105536 wraps to 40000 in 16 bits, and 40000 + 2^32 wraps to
  // 40000 in 32 bits. -1 and a number wider than 32 bits must also be refused. Each target must
  // get 500 with "invalid port", never a connection to the echo server.
  for (const std::string& target :
       {"127.0.0.1:" + std::to_string(port + 65536), "127.0.0.1:" + std::to_string(port + (uint64_t{1} << 32)),
        "localhost:" + std::to_string(port + 65536), std::string("127.0.0.1:-1"),
        std::string("127.0.0.1:99999999999")}) {
    SCOPED_TRACE(target);
    auto a = HttpExchange(rig.proxy->ListenAddr(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, fmt::format("unable to forward dial to remote: dial tcp {}: invalid port\n", target));
  }
  // The proxy goes on serving, and an in-range port of the same server works.
  auto c = base::DialTcp(base::Context::Background(), rig.proxy->ListenAddr());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("CONNECT " + (*echo)->Addr() + " HTTP/1.1\r\n\r\nping"));
  EXPECT_EQ(ReadExactly(**c, 39), "HTTP/1.0 200 Connection established\r\n\r\n");
  EXPECT_EQ(ReadExactly(**c, 4), "ping");
}

TEST(ConnectorConnect, PausedManagedHostGoesDirect) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  auto web = WebServer();
  FakeManager manager(vantry::Info{"", "", {}, {"localhost"}});
  modes::Pauser pauser;
  // The session is paused before the proxy starts, so the managed host's first attempt already
  // sees the pause.
  pauser.Set(true, false);
  conntrack::Hub& hub = NewHub();
  auto sub = hub.Subscribe(1024);
  Rig rig;
  rig.opts.manager = &manager;
  rig.opts.pauser = &pauser;
  rig.opts.hub = &hub;
  // Nothing listens on loopback port 1. A response of "hello" therefore shows that the pause kept
  // the gateway from being dialled at all.
  rig.opts.gateway_url = "http://127.0.0.1:1";
  ASSERT_TRUE(rig.Make());
  rig.Start();
  auto r = RunCurl({"-sS", "-p", "-x", "http://" + rig.proxy->ListenAddr(),
                    "http://localhost:" + std::to_string(web->Port()) + "/hello"});
  EXPECT_EQ(r.out, "hello") << r.err;
  auto rec = NextClosed(*sub);
  // The decision stays Proxy because localhost is managed. Only the route changes: the "vantry"
  // attempt records "paused", and a direct attempt follows.
  EXPECT_EQ(rec.decision, "Proxy");
  ASSERT_TRUE(rec.attempts && rec.attempts->size() == 2);
  EXPECT_EQ((*rec.attempts)[0].route, "vantry");
  EXPECT_EQ((*rec.attempts)[0].error, "paused");
  EXPECT_EQ((*rec.attempts)[1].route, "direct-host");

  // DialUpstream refuses outright while paused, instead of falling back to a direct connection as
  // the CONNECT path does.
  auto d = rig.proxy->DialUpstream(base::Context::Background(), "localhost:443");
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), ErrUpstreamUnavailable()));
  EXPECT_EQ(d.error().Message(), "upstream unavailable");
}

// With the tunnel down (squid does not speak the tunnel protocol), managed hosts go through
// the gateway's CONNECT proxy with the token as basic credentials.
TEST(ConnectorConnect, TunnelDownFallsBackToTheGatewayProxy) {
  if (!fixtures::Squid::Available() || !HaveProgram("curl")) GTEST_SKIP() << "squid or curl is not installed";
  auto squid = fixtures::Squid::Start("sq-tok");
  ASSERT_TRUE(squid) << squid.error().Message();
  auto web = WebServer();
  const std::string url = "http://localhost:" + std::to_string(web->Port()) + "/hello";
  // The same gateway is used with its own token and with a stale one. The first request must
  // succeed through CONNECT; the second must end in squid's 407, which the client sees as 500.
  for (std::string token : {"sq-tok", "stale"}) {
    SCOPED_TRACE(token);
    FakeManager manager(vantry::Info{"", "", {}, {"localhost"}});
    conntrack::Hub& hub = NewHub();
    auto sub = hub.Subscribe(1024);
    std::atomic<int> auth_checks{0};
    Rig rig;
    rig.opts.manager = &manager;
    rig.opts.hub = &hub;
    rig.opts.gateway_url = (*squid)->URL();
    rig.opts.token_func = [token] { return token; };
    rig.opts.tunnel_enabled = true;
    // Returning false means no failure counts as rejected credentials. The counter only shows that
    // the tunnel's failed set-up was offered to this check.
    rig.opts.check_auth_func = [&](const base::Error&) {
      ++auth_checks;
      return false;
    };
    ASSERT_TRUE(rig.Make());
    rig.Start();
    auto r = RunCurl({"-s", "-p", "-w", "%{http_connect}", "-x", "http://" + rig.proxy->ListenAddr(), url});
    auto rec = NextClosed(*sub);
    ASSERT_TRUE(rec.attempts && rec.attempts->size() == 2);
    EXPECT_EQ((*rec.attempts)[0].route, "vantry-tunnel");
    // This is the message of ErrNotConnected.
    EXPECT_EQ((*rec.attempts)[0].error, "tunnel client: tunnel down or not usable: not connected");
    EXPECT_EQ((*rec.attempts)[1].route, "vantry-connect");
    EXPECT_GE(auth_checks.load(), 1);  // the failed tunnel set-up went to the re-authentication test
    if (token == "sq-tok") {
      EXPECT_EQ(r.out, "hello200");
      EXPECT_EQ((*rec.attempts)[1].error, "");
    } else {
      EXPECT_EQ(r.out, "500");
      EXPECT_TRUE(rec.error.starts_with("unable to tunnel dial to remote (tunnelEnabled: false): http_tunnel: "
                                        "failed proxying 407: "))
          << rec.error;
    }
  }
}

// ---- failure counting and the health check ----

TEST(ConnectorHealth, TenFailedDialsStartExactlyOneHealthCheck) {
  // Binding port 0 and releasing the listener at the end of the block leaves a port with nothing
  // listening, so every gateway dial is refused.
  uint16_t closed_port;
  {
    auto l = base::ListenTcp("127.0.0.1:0");
    closed_port = (*l)->Port();
  }
  struct Case {
    std::string name;
    bool auth_rejected;
    bool canceled;
    int want_checks;
  } cases[] = {
      {"refused dials", false, false, 1},
      {"rejected credentials are not counted", true, false, 0},
      {"canceled dials are not counted", false, true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The proxy takes this fake clock in place of the system clock.
    base::FakeClock clock;
    // Room for 64 signals. TrySend never blocks the health check task, even when the test is not
    // waiting.
    base::Chan<std::monostate> checks(64);
    std::atomic<int> count{0};
    {
      Rig rig;
      rig.opts.clock = &clock;
      rig.opts.gateway_url = "http://127.0.0.1:" + std::to_string(closed_port);
      rig.opts.token_func = [] { return std::string("tok"); };
      rig.opts.check_auth_func = [&](const base::Error&) { return tc.auth_rejected; };
      // The check must get a live context, not the dial's context, which is cancelled in one case.
      rig.opts.health_check_func = [&](const base::Context& ctx) {
        EXPECT_FALSE(ctx.Done());
        ++count;
        checks.TrySend({});
      };
      ASSERT_TRUE(rig.Make());
      rig.Start();
      rig.WaitServing();  // health checks run only once the proxy has started
      auto [dead, cancel] = base::WithCancel(base::Context::Background());
      if (tc.canceled) cancel();
      // Nineteen dials are made. The tenth failure reaches the threshold and resets the count to
      // 0. The nine that follow bring it back only to 9, so exactly one check may start when
      // failures are counted.
      for (int i = 0; i < 19; ++i) {
        auto c = rig.proxy->DialUpstream(dead, "dest.example:443");
        ASSERT_FALSE(c);
        // In the canceled case the dial ends on the cancelled context, so its message is not
        // checked.
        if (i == 0 && !tc.canceled) {
          EXPECT_TRUE(c.error().Message().starts_with(
              "unable to tunnel dial to remote (tunnelEnabled: false): http_tunnel: unable to dial proxy: "))
              << c.error().Message();
        }
        // i == 9 is the tenth failure. The check runs in its own task, so the test waits up to 30
        // s for its signal.
        if (i == 9 && tc.want_checks == 1) {
          auto [wait, stop] = base::WithTimeout(base::Context::Background(), 30s);
          EXPECT_TRUE(checks.Recv(wait)) << "the tenth failure started no health check";
          stop();
        }
      }
    }  // destruction waits for every health check task
    // Read after the rig's destructor has waited for every health check task, so the count is
    // final.
    EXPECT_EQ(count.load(), tc.want_checks);
  }
}

TEST(ConnectorHealth, FailureCounter) {
  const base::Error refused = base::Wrap(base::SysError("connect", ECONNREFUSED), "dial tcp 127.0.0.1:1");
  const base::Error dns = base::Errorf(
      "dial tcp gw.example:443: {}", base::Error::WithPayload("lookup gw.example: no such host", base::DnsError{"gw.example"}));
  using Check = FailureCounter::Check;

  FailureCounter c;
  // Nine refused dials give a count of 9, below the threshold of 10.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c.Failed(refused), Check::kNone);
  // The success takes one back, to 8, so the next failure brings the count to 9 instead of 10.
  c.Succeeded();
  EXPECT_EQ(c.Failed(refused), Check::kNone);  // 9 again, not 10
  EXPECT_EQ(c.Count(), 9);
  // The tenth counted failure asks for a threshold check and resets the count to 0.
  EXPECT_EQ(c.Failed(refused), Check::kThreshold);
  EXPECT_EQ(c.Count(), 0);
  c.Succeeded();
  EXPECT_EQ(c.Count(), 0);  // never below zero

  for (int i = 0; i < 5; ++i) c.Failed(refused);
  // A name-resolution failure asks for a check at once, although the count is only 5.
  EXPECT_EQ(c.Failed(dns), Check::kNetworkDown);  // at once, and the count starts over
  EXPECT_EQ(c.Count(), 0);
  EXPECT_TRUE(c.Probing());
  EXPECT_EQ(c.Failed(dns), Check::kNone);  // one network-down check at a time
  c.ProbeEnded();
  EXPECT_EQ(c.Failed(dns), Check::kNetworkDown);

  // Refused and timed-out dials are neither network-down nor cancellation. Resolution failures,
  // ENETUNREACH, EACCES and a wrapped ECONNABORTED mean the network is down. A wrapped
  // ErrCanceled, a wrapped ErrDeadlineExceeded and a plain "operation was canceled" message count
  // as cancellation.
  struct Case {
    base::Error err;
    bool down;
    bool canceled;
  } cases[] = {
      {refused, false, false},
      {dns, true, false},
      {base::SysError("connect", ENETUNREACH), true, false},
      {base::SysError("connect", EACCES), true, false},
      {base::Wrap(base::SysError("read", ECONNABORTED), "tunnel"), true, false},
      {base::Errorf("http_tunnel: {}", base::ErrCanceled()), false, true},
      {base::Errorf("dial: {}", base::ErrDeadlineExceeded()), false, true},
      {base::MakeError("dial tcp 10.0.0.1:443: operation was canceled"), false, true},
      {base::ErrTimeout(), false, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(IsNetworkDown(tc.err), tc.down) << tc.err.Message();
    EXPECT_EQ(IsCancellation(tc.err), tc.canceled) << tc.err.Message();
  }
}

// ---- host lists ----

TEST(ConnectorHosts, RefreshReplacesTheListsAndABadPatternKeepsThem) {
  FakeManager manager(vantry::Info{"", "", {}, {"a.example"}});
  policy::Engine engine;
  Rig rig;
  rig.opts.manager = &manager;
  rig.opts.engine = &engine;
  rig.opts.computed_policy = [] { return std::string("package main\ndomains := [\"policy.example\"]\n"); };
  ASSERT_TRUE(rig.Make());
  rig.Start();
  // The policy engine passed in Options gets the manager's managed hosts and the policy's domains
  // at construction.
  EXPECT_EQ(engine.Decide("a.example"), policy::Action::kProxy);
  EXPECT_EQ(engine.Decide("x.policy.example"), policy::Action::kProxy);  // merged policy domain

  // Each refresh is one Info call; a further signal answered shows the previous one done.
  auto refresh = [&](std::vector<std::string> hosts) {
    manager.SetHosts(std::move(hosts));
    manager.RefreshAndWait();
    manager.RefreshAndWait();
  };
  refresh({"b.example"});
  EXPECT_EQ(engine.Decide("b.example"), policy::Action::kProxy);
  // The refresh replaces the lists instead of adding to them, so the old host falls back to
  // Direct.
  EXPECT_EQ(engine.Decide("a.example"), policy::Action::kDirect);
  auto pac = HttpExchange(rig.proxy->ListenAddr(), "GET /_pellory/proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(pac.body.find("\"b.example\""), std::string::npos);

  // One bad pattern rejects the whole refresh. The engine and the PAC keep b.example, and
  // c.example appears nowhere.
  refresh({"c.example", "[unclosed"});
  EXPECT_EQ(engine.Decide("b.example"), policy::Action::kProxy);
  pac = HttpExchange(rig.proxy->ListenAddr(), "GET /_pellory/proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(pac.body.find("\"b.example\""), std::string::npos);
  EXPECT_EQ(pac.body.find("c.example"), std::string::npos);

  // At construction the same pattern fails New, which releases its listener.
  FakeManager bad(vantry::Info{"", "", {}, {"[unclosed"}});
  Options o;
  o.manager = &bad;
  auto c = Connector::New(o);
  // At construction the same pattern fails New, with an error prefixed "unable to parse hosts: ".
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("unable to parse hosts: ")) << c.error().Message();
}

// ---- life ----

TEST(ConnectorLife, ShutdownLeavesSplicedConnectionsAndCloseReleasesTheListener) {
  auto echo = LoopbackServer::StartEcho();
  ASSERT_TRUE(echo);
  Rig rig;
  ASSERT_TRUE(rig.Make());
  rig.Start();
  const std::string addr = rig.proxy->ListenAddr();
  auto c = base::DialTcp(base::Context::Background(), addr);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("CONNECT " + (*echo)->Addr() + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadExactly(**c, 39), "HTTP/1.0 200 Connection established\r\n\r\n");
  // Stop ends the context passed to Start, so Start returns an error that Is ErrCanceled.
  auto st = rig.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  // The spliced connection made before shutdown still echoes.
  ASSERT_TRUE((*c)->Write("still here"));
  EXPECT_EQ(ReadExactly(**c, 10), "still here");

  rig.proxy->Close();
  rig.proxy.reset();
  // Binding the same address again succeeds only if Close and destruction released the listener.
  auto again = base::ListenTcp(addr);
  EXPECT_TRUE(again) << "the listener was not released";
  again->reset();

  // Without Start too.
  Options o;
  o.listen_addr = addr;
  auto idle = Connector::New(o);
  ASSERT_TRUE(idle) << idle.error().Message();
  (*idle)->Close();
  EXPECT_TRUE(base::ListenTcp(addr));
}

// A failed accept (here: no descriptor left for the process) does not end the proxy.
TEST(ConnectorLife, ListenerOutlivesAFailedAccept) {
  Rig rig;
  ASSERT_TRUE(rig.Make());
  rig.Start();
  rig.WaitServing();
  // The client socket is created before the limit drops, so only the proxy's accept lacks a
  // descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  auto hp = base::SplitHostPort(rig.proxy->ListenAddr());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    // LogTap collects log lines so the test can wait for the accept failure to be logged.
    LogTap tap;
    // What runs while no descriptor is left must have run once before: the clock's thread
    // starts on first use, and the sanitizers check a virtual call's type on its first use
    // with a pipe.
    logging::Warn("Unable to accept connection (warm-up)", {{"retry", std::chrono::nanoseconds(5ms)}, base::ErrTimeout()});
    EXPECT_TRUE(tap.WaitFor("warm-up"));
    (void)base::Sleep(base::Context::Background(), 1ms);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;  // every new descriptor fails, the proxy's accept among them
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // connect completes in the kernel's backlog without an accept. The proxy's accept then fails
    // because no descriptor is left.
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    bool logged = rc == 0 && tap.WaitFor("Unable to accept connection");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(logged);
  }
  // With descriptors back, the proxy's retried accept takes the pending connection and serves the
  // PAC.
  base::SocketConn conn(fd);
  ASSERT_TRUE(conn.Write("GET /_pellory/proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ReadExactly(conn, 12), "HTTP/1.1 200");
}

// The tunnel's reverse dials become tracked records; the tunnel takes renewed tokens.
TEST(ConnectorLife, ReverseDialsAreTrackedAndTokensReachTheTunnel) {
  auto echo = LoopbackServer::StartEcho();
  ASSERT_TRUE(echo);
  auto gw = StartTunnelGateway();
  ASSERT_TRUE(gw);
  conntrack::Hub& hub = NewHub();
  // Only records whose entry is "remote", the tunnel's reverse dials, reach this subscription.
  auto sub = hub.Subscribe(1024, [](const conntrack::Event& e) { return e.record.entry == "remote"; });
  std::mutex token_mu;
  std::string token = kTunnelToken;
  Rig rig;
  rig.opts.hub = &hub;
  rig.UseTunnel(*gw);
  // token_func runs in the proxy's own tasks while the test changes the token, so both sides read
  // and write it under token_mu.
  rig.opts.token_func = [&] {
    std::lock_guard lock(token_mu);
    return token;
  };
  rig.opts.tunnel_enabled = true;
  ASSERT_TRUE(rig.Make());
  rig.Start();
  rig.WaitServing();
  {
    // A stream served shows the gateway holds the session.
    auto c = rig.proxy->DialUpstream(base::Context::Background(), "localhost:" + std::to_string((*echo)->Port()));
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE((*c)->Write("up"));
    EXPECT_EQ(ReadExactly(**c, 2), "up");
  }
  ASSERT_EQ(gw->Sessions(), 1u);

  auto answer = gw->ReverseDial((*echo)->Addr(), "tcp");
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_EQ(answer->head.status, 200);
  ASSERT_TRUE(answer->conn->Write("rev"));
  EXPECT_EQ(ReadExactly(*answer->conn, 3), "rev");
  answer->conn->Close();
  auto rec = NextClosed(*sub);
  EXPECT_EQ(rec.host, "127.0.0.1");
  EXPECT_EQ(rec.port, (*echo)->Port());
  ASSERT_TRUE(rec.attempts && rec.attempts->size() == 1);
  EXPECT_EQ(rec.attempts->front().route, "direct-host");
  EXPECT_EQ(rec.outcome, "ok");

  // An unknown network is refused. The record has no attempts because nothing was dialled.
  auto bogus = gw->ReverseDial((*echo)->Addr(), "bogus");
  ASSERT_TRUE(bogus);
  EXPECT_NE(bogus->head.status, 200);
  rec = NextClosed(*sub);
  EXPECT_EQ(rec.outcome, "refused");
  EXPECT_FALSE(rec.attempts.has_value());

  {
    std::lock_guard lock(token_mu);
    token = "renewed";
  }
  // UpdateToken sends token_func's current value. The gateway must see exactly one update,
  // "renewed".
  ASSERT_TRUE(rig.proxy->UpdateToken(base::Context::Background()));
  auto updates = gw->TokenUpdates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates.front(), "renewed");
}

}  // namespace
}  // namespace corvane::daemon::connector
