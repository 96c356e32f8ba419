// Debian's Chromium as the browser that follows the proxy's PAC file: a managed page goes
// through the proxy and the gateway's tunnel, an unmanaged one directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/testing/testca.h"
#include "daemon/internal/connector/testing.h"
#include "tests/fixtures/tunnelgw/gateway.h"

namespace corvane::daemon::connector {
namespace {

using namespace std::chrono_literals;
using namespace testing_rig;
using fixtures::LoopbackServer;

// An HTTPS page that records the Host of each request.
struct Page {
  // Guards hosts, which the server's handler appends to while the test reads them through Hosts().
  std::mutex mu;
  std::vector<std::string> hosts;
  // Stays null when Start fails, which the test asserts on before using it.
  std::unique_ptr<LoopbackServer> server;

  Page(const std::string& marker, const base::testing::TestCert& cert) {
    auto s = LoopbackServer::Start(
        [this, marker](base::Conn& c) {
          std::string buffered;
          // Only the request head is read; a connection whose head cannot be read gets no
          // response.
          auto req = base::ReadRequestHead(c, buffered);
          if (!req) return;
          {
            std::lock_guard lock(mu);
            // The Host header keeps the port the browser sent, such as "page.managed.test:PORT"; a
            // missing header is recorded as an empty string.
            hosts.emplace_back(req->headers.Get("Host").value_or(""));
          }
          // The marker is what the test searches for in the DOM Chromium dumps.
          std::string body = "<html><body><p>" + marker + "</p></body></html>";
          (void)c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        },
        base::TlsCertificate{cert.cert_pem, cert.key_pem});
    EXPECT_TRUE(s);
    if (s) server = std::move(*s);
  }
  std::vector<std::string> Hosts() {
    // Returns a copy made under the lock, so callers can iterate without holding it.
    std::lock_guard lock(mu);
    return hosts;
  }
};

std::string RunChromium(const std::string& pac_url, const std::string& url) {
  // A per-process profile directory, removed before and after the run so that no browser state
  // carries over between runs.
  auto dir = std::filesystem::temp_directory_path() / ("corvane-chromium-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Bounds a hung browser to 90 seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 90s);
  base::CancelOnExit guard(cancel);
  // With --dump-dom the page's DOM goes to stdout, which comes back as r->out. The resolver rules
  // map direct.test to loopback and fail every other name, so the managed page loads only when the
  // PAC sends it through the proxy.
  auto r = base::RunProcess(ctx, {.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                           "--no-first-run", "--disable-background-networking",
                                           "--disable-component-update", "--disable-sync",
                                           "--user-data-dir=" + dir.string(), "--proxy-pac-url=" + pac_url,
                                           // The pages use a test CA; names other than the direct
                                           // page's never reach a resolver.
                                           "--ignore-certificate-errors",
                                           "--host-resolver-rules=MAP direct.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                           "--dump-dom", url}});
  std::filesystem::remove_all(dir);
  // A browser that cannot be run fails the test, and the empty result makes the caller's marker
  // search fail too.
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return "";
  }
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return r->out;
}

// The browser may also ask for a favicon.
void ExpectOnly(const std::vector<std::string>& hosts, const std::string& want) {
  // Requiring at least one request shows that the page was actually reached, not only that no
  // other host was asked for.
  EXPECT_FALSE(hosts.empty());
  for (const auto& h : hosts) EXPECT_EQ(h, want);
}

TEST(ConnectorBrowser, ChromiumWithThePACLoadsManagedPagesThroughTheGatewayAndOthersDirectly) {
  if (!HaveProgram("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  auto ca = base::testing::MakeTestCa();
  // One certificate covers both names, so both pages can share it.
  auto cert = base::testing::IssueCert(ca, {"page.managed.test", "direct.test"}, base::testing::CertUse::kServer);
  Page managed("managed-page-ok", cert);
  Page direct("direct-page-ok", cert);
  ASSERT_TRUE(managed.server && direct.server);

  // The gateway resolves page.managed.test to loopback, so a tunnelled CONNECT reaches the managed
  // page.
  auto gw = StartTunnelGateway({{"page.managed.test", "127.0.0.1"}});
  ASSERT_TRUE(gw);
  // With "*.managed.test" as the only managed pattern, page.managed.test is proxied and
  // direct.test is not.
  FakeManager manager(vantry::Info{"", "", {}, {"*.managed.test"}});
  conntrack::Hub& hub = NewHub();
  // The subscription collects the proxy's connection records for NextClosed below.
  auto sub = hub.Subscribe(1024);
  Rig rig;
  rig.opts.manager = &manager;
  rig.opts.hub = &hub;
  rig.UseTunnel(*gw);
  // Returning false lets the PAC list DIRECT after the proxy instead of failing closed.
  rig.opts.block_traffic_func = [] { return false; };
  ASSERT_TRUE(rig.Make());
  rig.Start();
  const std::string pac_url = "http://" + rig.proxy->ListenAddr() + "/_pellory/proxy.pac";

  const std::string managed_host = "page.managed.test:" + std::to_string(managed.server->Port());
  EXPECT_NE(RunChromium(pac_url, "https://" + managed_host + "/").find("managed-page-ok"), std::string::npos);
  auto targets = gw->ConnectTargets();
  // The gateway must have seen a CONNECT to the exact host and port of the managed page.
  EXPECT_NE(std::find(targets.begin(), targets.end(), managed_host), targets.end());
  ExpectOnly(managed.Hosts(), managed_host);
  auto rec = NextClosed(*sub);
  // The closed record names the host without its port, and the decision is "Proxy".
  EXPECT_EQ(rec.host, "page.managed.test");
  EXPECT_EQ(rec.decision, "Proxy");

  const std::string direct_host = "direct.test:" + std::to_string(direct.server->Port());
  EXPECT_NE(RunChromium(pac_url, "https://" + direct_host + "/").find("direct-page-ok"), std::string::npos);
  ExpectOnly(direct.Hosts(), direct_host);
  // The direct load must not add any CONNECT at the gateway.
  EXPECT_EQ(gw->ConnectTargets().size(), targets.size());
  // After both loads no connection may still be open in the hub.
  for (const auto& ev : hub.Open()) ADD_FAILURE() << "the proxy holds a connection to " << ev.record.host;
}

}  // namespace
}  // namespace corvane::daemon::connector
