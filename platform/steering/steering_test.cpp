/*
 * Checks the steering layer at three levels: the nftables text BuildRuleset produces, compared
 * with fixed expectations; FakeTunnel's held and failing completions; and LinuxSteering against
 * the real kernel. The kernel tests need root. Their fixture builds a client and a peer namespace
 * joined by veth and starts a Python HTTP server on port 8080 in the peer. It runs the layer, nft,
 * curl and small Python clients inside the client namespace, so every rule lands there and not on
 * the host. Each flow handler sends what it sees into a Chan, which the test reads with a
 * deadline, or with TryRecv to prove nothing arrived.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "base/chan.h"
#include "base/testing/childprocess.h"
#include "base/testing/threads.h"
#include "platform/steering/fake.h"
#include "platform/steering/linux.h"
#include "platform/steering/ruleset.h"
#include "platform/steering/testing_netns.h"

namespace corvane::steering {
namespace {

using namespace std::chrono_literals;

NetworkSettings Settings(std::vector<uint16_t> ports, bool udp, std::vector<std::pair<std::string, int>> excluded) {
  NetworkSettings s{.tunnel_remote_address = "127.0.0.1"};
  for (uint16_t p : ports) {
    for (const char* host : {"0.0.0.0", "::"}) {
      // Each port gives two included rules, one per wildcard host, so both families are steered.
      // udp picks kAny, which the ruleset turns into both a TCP and a UDP port set; false steers
      // TCP only.
      s.included.push_back({host, p, 0, udp ? RuleProtocol::kAny : RuleProtocol::kTcp});
    }
  }
  // Engages the optional even when no exclusions are given, so every call hands over an excluded
  // list, empty when there are none.
  s.excluded.emplace();
  for (auto& [host, prefix] : excluded) s.excluded->push_back({host, 0, prefix, RuleProtocol::kAny});
  return s;
}

TEST(Ruleset, Text) {
  // With ipv6 left at its default, the expected text below holds both families' sets and rules;
  // ipv6 is turned off further down.
  RulesetOptions o{.table = "corvane", .listen_port = 15001, .mark = 0x43560001};
  o.direct = {{*base::ParseIp("192.0.2.7"), 30}};
  std::string s = BuildRuleset(Settings({443, 80, 443}, true, {{"10.1.2.3", 8}, {"fd00::1", 128}, {"x", 8}}), o);
  // The expected text fixes the rule order. The layer's own marked traffic, loopback and local
  // destinations return first, then excluded and direct addresses, and only then is TCP redirected
  // to the listen port. UDP to steered ports is rejected in a separate filter chain, which checks
  // the exclusions but not the direct sets.
  EXPECT_EQ(s, R"(add table inet corvane
delete table inet corvane
table inet corvane {
  set tcp_ports { type inet_service; elements = { 443, 80 } }
  set udp_ports { type inet_service; elements = { 443, 80 } }
  set excl4 { type ipv4_addr; flags interval; auto-merge; elements = { 10.0.0.0/8 } }
  set excl6 { type ipv6_addr; flags interval; auto-merge; elements = { fd00::1/128 } }
  set direct4 { type ipv4_addr; flags timeout; elements = { 192.0.2.7 timeout 30s } }
  set direct6 { type ipv6_addr; flags timeout; }
  chain output {
    type nat hook output priority -100; policy accept;
    meta mark 0x43560001 return
    oifname "lo" return
    fib daddr type local return
    ip daddr @excl4 return
    ip6 daddr @excl6 return
    ip daddr @direct4 return
    ip6 daddr @direct6 return
    meta l4proto tcp tcp dport @tcp_ports redirect to :15001
  }
  chain quic {
    type filter hook output priority 0; policy accept;
    meta mark 0x43560001 return
    oifname "lo" return
    fib daddr type local return
    ip daddr @excl4 return
    ip6 daddr @excl6 return
    meta l4proto udp udp dport @udp_ports reject
  }
}
)");
  o.ipv6 = false;
  o.direct.clear();
  s = BuildRuleset(Settings({8080}, false, {}), o);
  // Without IPv6, each rule is limited by meta nfproto ipv4. The quic chain is absent because only
  // TCP is steered, and the exclusion set is still declared, with no elements.
  EXPECT_NE(s.find("meta nfproto ipv4 meta l4proto tcp tcp dport @tcp_ports redirect to :15001"), std::string::npos);
  EXPECT_EQ(s.find("quic"), std::string::npos);
  EXPECT_NE(s.find("set excl4 { type ipv4_addr; flags interval; auto-merge; }"), std::string::npos);
  // Nothing to steer: the table goes.
  EXPECT_EQ(BuildRuleset(NetworkSettings{}, o), RemoveTableScript("corvane"));
}

TEST(Ruleset, DNSRedirect) {
  // dns_port alone is enough to keep the table, even with no included rule.
  RulesetOptions o{.table = "corvane", .listen_port = 15001, .mark = 0x43560001, .dns_port = 15053};
  // DNS alone keeps the table; it goes to the DNS proxy before the excluded networks are let
  // pass, since those are the transparent proxy's.
  EXPECT_EQ(BuildRuleset(NetworkSettings{}, o), R"(add table inet corvane
delete table inet corvane
table inet corvane {
  set excl4 { type ipv4_addr; flags interval; auto-merge; }
  set excl6 { type ipv6_addr; flags interval; auto-merge; }
  set direct4 { type ipv4_addr; flags timeout; }
  set direct6 { type ipv6_addr; flags timeout; }
  chain output {
    type nat hook output priority -100; policy accept;
    meta mark 0x43560001 return
    oifname "lo" return
    fib daddr type local return
    meta l4proto udp udp dport 53 redirect to :15053
    meta l4proto tcp tcp dport 53 redirect to :15053
    ip daddr @excl4 return
    ip6 daddr @excl6 return
  }
}
)");
  o.ipv6 = false;
  std::string s = BuildRuleset(Settings({443}, false, {{"10.0.0.0", 8}}), o);
  const auto dns = s.find("meta nfproto ipv4 meta l4proto udp udp dport 53 redirect to :15053");
  ASSERT_NE(dns, std::string::npos) << s;
  EXPECT_NE(s.find("meta nfproto ipv4 meta l4proto tcp tcp dport 53 redirect to :15053"), std::string::npos) << s;
  EXPECT_LT(dns, s.find("ip daddr @excl4 return"));
  EXPECT_NE(s.find("meta nfproto ipv4 meta l4proto tcp tcp dport @tcp_ports redirect to :15001"), std::string::npos);
}

TEST(FakeTunnel, HoldsAndFails) {
  FakeTunnel t;
  std::vector<std::string> seen;
  // While held, the completion is queued rather than run. HeldCompletions counts it, and nothing
  // is seen until ReleaseOne runs it with success.
  t.HoldCompletions(true);
  t.SetTunnelNetworkSettings(Settings({443}, false, {}), [&](auto err) { seen.push_back(err ? err->Message() : "ok"); });
  EXPECT_EQ(t.HeldCompletions(), 1u);
  EXPECT_TRUE(seen.empty());
  t.ReleaseOne();
  EXPECT_EQ(seen, std::vector<std::string>{"ok"});
  t.HoldCompletions(false);
  // FailWith makes the next call complete with that error. Installed still reports the first
  // call's settings, so the failed call left them as they were, while Calls records both attempts.
  t.FailWith(base::MakeError("no"));
  t.SetTunnelNetworkSettings(NetworkSettings{}, [&](auto err) { seen.push_back(err ? err->Message() : "ok"); });
  EXPECT_EQ(seen.back(), "no");
  EXPECT_EQ(t.Installed(), Settings({443}, false, {}));
  EXPECT_EQ(t.Calls().size(), 2u);
}

// The kernel layer in namespaces of our own: curl in the client namespace reaches a python
// server in the peer namespace while the rules redirect it through the layer.
class LinuxSteeringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing root, or a Topology that cannot be made, skips rather than fails, so the suite still
    // passes where namespaces are unavailable.
    if (::geteuid() != 0) GTEST_SKIP() << "the kernel steering test needs root (network namespaces, nftables)";
    topo_ = testing::Topology::Make("st" + testing::UniqueTag());
    if (!topo_) GTEST_SKIP() << "network namespaces cannot be made here";
    // The server binds :: so it answers on both veth addresses, and it serves /etc so that
    // /hostname names an existing file and returns 200.
    server_ = base::testing::ChildProcess::Start(
        topo_->peer->Exec({"/usr/bin/python3", "-m", "http.server", "8080", "--bind", "::", "--directory", "/etc"}));
    // Waiting for the banner keeps the first curl from racing the server's bind. An empty line
    // means the banner never came, and the server's output is shown.
    ASSERT_NE(server_->WaitForLine("Serving HTTP"), "") << server_->Output();
  }

  // The layer's rules live in the namespace it works in: it is stopped there too.
  void TearDown() override {
    if (layer_) topo_->client->Enter([&] { layer_.reset(); });
  }

  // Makes the layer inside the client namespace, so its listener and rules live there. An ASSERT
  // inside the lambda only leaves the lambda, so Enter's own result is checked afterwards.
  void StartLayer(FlowHandler handler) {
    bool made = topo_->client->Enter([&] {
      auto l = LinuxSteering::New(LinuxOptions{.listen_port = 15001}, std::move(handler));
      ASSERT_TRUE(l.has_value()) << l.error().Message();
      layer_ = std::move(*l);
    });
    ASSERT_TRUE(made);
  }

  base::Status Install(const NetworkSettings& s) {
    // Starts as a failure so that, if the completion has not run by the time Enter returns,
    // Install reports "not run" rather than success.
    base::Status out = base::Fail("not run");
    topo_->client->Enter([&] {
      layer_->SetTunnelNetworkSettings(s, [&](std::optional<base::Error> err) {
        out = err ? base::Status(base::Fail(*err)) : base::Ok();
      });
    });
    return out;
  }

  std::optional<std::string> Curl(const std::string& url) {
    // -o /dev/null and -w %{http_code} make curl print only the status, such as "200". A failed
    // curl, for instance on a reset connection, yields nullopt.
    return testing::Run(topo_->client->Exec({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", url}));
  }
  std::string Nft(const std::string& what) {
    // "ruleset" becomes "nft list ruleset"; any other word is passed as the verb. A failed run
    // gives "?", which contains no table name.
    return testing::Run(topo_->client->Exec({"nft", what == "ruleset" ? "list" : what, "ruleset"})).value_or("?");
  }

  // Members are destroyed in reverse order, so the layer goes first and the server stops before
  // its namespaces are deleted.
  std::unique_ptr<testing::Topology> topo_;
  std::unique_ptr<base::testing::ChildProcess> server_;
  std::unique_ptr<LinuxSteering> layer_;
};

TEST_F(LinuxSteeringTest, RedirectsIdentifiesRelaysAndLeavesNothingBehind) {
  // A table left by an earlier run is replaced at start.
  ASSERT_TRUE(testing::Run(topo_->client->Exec({"nft", "add", "table", "inet", "corvane"})));
  struct Seen {
    std::string dst;
    std::optional<SourceApp> source;
  };
  // Capacity 16 with TrySend keeps the handler from blocking; sightings beyond that are dropped.
  auto seen = std::make_shared<base::Chan<Seen>>(16);
  StartLayer([seen](const std::shared_ptr<Flow>& f) {
    auto [addr, port] = f->RemoteEndpoint();
    seen->TrySend(Seen{base::JoinHostPort(addr, port), f->Source()});
    return false;  // left to the system: relayed directly
  });
  // The stale table must already be gone after StartLayer, before any settings are installed.
  EXPECT_EQ(Nft("ruleset").find("corvane"), std::string::npos) << "the stale table was not removed";

  ASSERT_TRUE(Install(Settings({8080}, false, {})));
  EXPECT_NE(Nft("ruleset").find("redirect to :15001"), std::string::npos);
  // One 30-second deadline bounds every Recv in the loop below.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::CancelOnExit guard(cancel);
  for (const char* url : {"http://192.0.2.2:8080/hostname", "http://[2001:db8::2]:8080/hostname"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Curl(url), "200");
    auto s = seen->Recv(ctx);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->dst, std::string(url).substr(7, std::string(url).find("/hostname") - 7));
    ASSERT_TRUE(s->source.has_value());
    // curl runs as root in the client namespace, so its identity must resolve to a positive pid,
    // /usr/bin/curl and uid 0.
    EXPECT_GT(s->source->pid, 0);
    EXPECT_EQ(s->source->path, "/usr/bin/curl");
    EXPECT_EQ(s->source->uid, 0u);
  }

  // Excluded networks are never handed over.
  ASSERT_TRUE(Install(Settings({8080}, false, {{"192.0.2.0", 24}})));
  EXPECT_EQ(Curl("http://192.0.2.2:8080/hostname"), "200");
  EXPECT_FALSE(seen->TryRecv().has_value());

  // With every protocol steered, UDP to the port is refused.
  ASSERT_TRUE(Install(Settings({8080}, true, {})));
  // Both errors print "refused", since the reject may surface on send or on recv. An answer, or
  // the 10-second timeout, prints something else.
  auto udp = testing::Run(topo_->client->Exec(
      {"/usr/bin/python3", "-c",
       "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(10)\n"
       "s.connect(('192.0.2.2',8080))\ntry:\n  s.send(b'x')\n  s.recv(10)\n  print('answered')\n"
       "except (ConnectionRefusedError, PermissionError):\n  print('refused')\nexcept socket.timeout:\n  print('timeout')\n"}));
  EXPECT_EQ(udp.value_or("?"), "refused\n");

  // Stop runs in the client namespace. Afterwards the table is gone, plain traffic still works,
  // and the handler is no longer called.
  topo_->client->Enter([&] { layer_->Stop(); });
  EXPECT_EQ(Nft("ruleset").find("corvane"), std::string::npos);
  EXPECT_EQ(Curl("http://192.0.2.2:8080/hostname"), "200");
  EXPECT_FALSE(seen->TryRecv().has_value());
}

// Addresses known to be direct are never redirected: the application's own connection goes
// to the destination, so a closed port refuses its connect as it would without us. The set
// survives a rebuild of the table, and an address taken out is redirected again.
TEST_F(LinuxSteeringTest, DirectAddressesGoAsTheSystemSendsThem) {
  auto seen = std::make_shared<base::Chan<std::string>>(16);
  StartLayer([seen](const std::shared_ptr<Flow>& f) {
    // Only the destination address is recorded, not the port.
    seen->TrySend(f->RemoteEndpoint().first);
    return false;
  });
  // Port 8081 is steered, but the peer's server listens only on 8080, so 8081 serves as a closed
  // port.
  ASSERT_TRUE(Install(Settings({8080, 8081}, false, {})));
  const auto peer4 = *base::ParseIp("192.0.2.2");
  const auto peer6 = *base::ParseIp("2001:db8::2");
  // What an application's connect to a closed port says.
  auto connect = [&](const std::string& host) {
    return testing::Run(topo_->client->Exec(
                            {"/usr/bin/python3", "-c",
                             "import socket,sys\ntry:\n  socket.create_connection((sys.argv[1],8081),10)\n  "
                             "print('connected')\nexcept ConnectionRefusedError:\n  print('refused')\n"
                             "except OSError as e:\n  print(e)\n",
                             host}))
        .value_or("?");
  };
  // Handed over: the kernel answered the connect for us, and the refusal comes later.
  EXPECT_EQ(connect("192.0.2.2"), "connected\n");
  {
    // The handler runs beside the application, which may be gone before it does.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    base::CancelOnExit guard(cancel);
    // The handler is awaited rather than assumed, since the connect above returned as soon as the
    // listener accepted.
    EXPECT_TRUE(seen->Recv(ctx).has_value());
  }

  // Each address gets a 30-second timeout. The sync is called after the changes so that the set
  // listed below already holds them.
  topo_->client->Enter([&] {
    layer_->AddDirect(peer4, 30s);
    layer_->AddDirect(peer6, 30s);
    layer_->SyncDirectForTesting();
  });
  std::string set = testing::Run(topo_->client->Exec({"nft", "list", "set", "inet", "corvane", "direct4"})).value_or("?");
  EXPECT_NE(set.find("192.0.2.2 timeout 30s"), std::string::npos) << set;
  // The connect now reaches the peer itself, whose closed port refuses it, for IPv4 and IPv6
  // alike.
  EXPECT_EQ(connect("192.0.2.2"), "refused\n");
  EXPECT_EQ(connect("2001:db8::2"), "refused\n");
  // A direct address skips the redirect on every port, so curl to 8080 is served without the
  // handler seeing it.
  EXPECT_EQ(Curl("http://192.0.2.2:8080/hostname"), "200");
  EXPECT_FALSE(seen->TryRecv().has_value()) << "a direct address was handed over";

  // A new table keeps them.
  ASSERT_TRUE(Install(Settings({8080, 8081, 443}, false, {})));
  EXPECT_EQ(connect("192.0.2.2"), "refused\n");
  EXPECT_FALSE(seen->TryRecv().has_value());

  topo_->client->Enter([&] {
    layer_->RemoveDirect(peer4);
    layer_->SyncDirectForTesting();
  });
  EXPECT_EQ(Curl("http://192.0.2.2:8080/hostname"), "200");
  EXPECT_TRUE(seen->TryRecv().has_value());
  topo_->client->Enter([&] {
    // FlushDirect empties what is left, here peer6, so the IPv6 curl is handed over again.
    layer_->FlushDirect();
    layer_->SyncDirectForTesting();
  });
  EXPECT_EQ(Curl("http://[2001:db8::2]:8080/hostname"), "200");
  EXPECT_TRUE(seen->TryRecv().has_value());
}

// A flow left to the system is relayed on a socket of its owner's, so a firewall rule by user
// judges it as it would judge the application's own connection.
TEST_F(LinuxSteeringTest, ARelayedFlowKeepsItsOwnersIdentityForFirewallRules) {
  // setpriv runs curl under another uid and gid with no supplementary groups; without setpriv the
  // test skips.
  if (!testing::Run({"setpriv", "--version"})) GTEST_SKIP() << "setpriv is not installed";
  StartLayer([](const std::shared_ptr<Flow>&) { return false; });
  ASSERT_TRUE(Install(Settings({8080}, false, {})));
  ASSERT_TRUE(testing::Run(topo_->client->Exec(
      {"nft", "add table inet userrule; add chain inet userrule out { type filter hook output priority 0; }; "
              "add rule inet userrule out meta skuid 65534 ip daddr 192.0.2.2 tcp dport 8080 reject with tcp reset"})));
  auto as = [&](const std::string& uid) {
    return testing::Run(topo_->client->Exec({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "curl",
                                             "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                                             "http://192.0.2.2:8080/hostname"}));
  };
  EXPECT_EQ(as("0").value_or("failed"), "200");
  // A reset makes curl exit with an error, so Run gives nullopt.
  EXPECT_FALSE(as("65534").has_value()) << "the rule for user 65534 did not hold for its relayed flow";
  // A user the rule does not name is still served.
  EXPECT_EQ(as("65533").value_or("failed"), "200");
}

TEST_F(LinuxSteeringTest, DNSRedirectOutlivesTheSettingsAndTheyOutliveIt) {
  StartLayer([](const std::shared_ptr<Flow>&) { return false; });
  // RedirectDNS is called inside the namespace. Port 0 turns the redirect off; any other port
  // sends UDP and TCP port 53 there.
  auto dns = [&](uint16_t port) {
    base::Status st = base::Fail("not run");
    topo_->client->Enter([&] { st = layer_->RedirectDNS(port); });
    return st;
  };
  ASSERT_TRUE(dns(15053));
  std::string rules = Nft("ruleset");
  EXPECT_NE(rules.find("udp dport 53 redirect to :15053"), std::string::npos) << rules;
  EXPECT_NE(rules.find("tcp dport 53 redirect to :15053"), std::string::npos) << rules;
  // Installing settings keeps the DNS rules beside the new redirect to 15001.
  ASSERT_TRUE(Install(Settings({8080}, false, {})));
  rules = Nft("ruleset");
  EXPECT_NE(rules.find("udp dport 53 redirect to :15053"), std::string::npos) << rules;
  EXPECT_NE(rules.find("redirect to :15001"), std::string::npos) << rules;
  // The transparent proxy's rules go (as at a shim outage): DNS stays redirected.
  ASSERT_TRUE(Install(NetworkSettings{}));
  rules = Nft("ruleset");
  EXPECT_EQ(rules.find("redirect to :15001"), std::string::npos) << rules;
  EXPECT_NE(rules.find("udp dport 53 redirect to :15053"), std::string::npos) << rules;
  // And the other way round.
  ASSERT_TRUE(Install(Settings({8080}, false, {})));
  // With DNS off and settings still installed, only the transparent proxy's redirect remains. The
  // empty settings after that leave nothing to steer, and the whole table goes.
  ASSERT_TRUE(dns(0));
  rules = Nft("ruleset");
  EXPECT_EQ(rules.find("dport 53"), std::string::npos) << rules;
  EXPECT_NE(rules.find("redirect to :15001"), std::string::npos) << rules;
  ASSERT_TRUE(Install(NetworkSettings{}));
  EXPECT_EQ(Nft("ruleset").find("corvane"), std::string::npos);
  // Once stopped, the layer installs nothing again.
  ASSERT_TRUE(dns(15053));
  topo_->client->Enter([&] { layer_->Stop(); });
  // After Stop, RedirectDNS fails and does not bring the table back.
  EXPECT_FALSE(dns(15053));
  EXPECT_EQ(Nft("ruleset").find("corvane"), std::string::npos);
}

TEST_F(LinuxSteeringTest, TakenFlowsCarryTheApplicationsBytes) {
  auto taken = std::make_shared<base::Chan<std::shared_ptr<Flow>>>(4);
  // The handler takes the flow by returning true, so the test itself plays the far end through the
  // flow's Stream.
  StartLayer([taken](const std::shared_ptr<Flow>& f) {
    taken->TrySend(f);
    return true;
  });
  ASSERT_TRUE(Install(Settings({8080}, false, {})));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::CancelOnExit guard(cancel);
  // The client runs in its own task because Run blocks until the script exits, and the script
  // waits for the reply written below.
  base::Task client = base::Task::Start([&] {
    auto out = testing::Run(topo_->client->Exec(
        {"/usr/bin/python3", "-c",
         "import socket\ns=socket.create_connection(('192.0.2.2',8080),10)\ns.sendall(b'hello')\n"
         "s.shutdown(socket.SHUT_WR)\nprint(s.recv(100).decode())\n"}));
    EXPECT_EQ(out.value_or("?"), "world\n");
  });
  auto f = taken->Recv(ctx);
  ASSERT_TRUE(f.has_value());
  auto stream = (*f)->Stream();
  char buf[5];
  // ReadFull fills all five bytes of buf, matching the "hello" the client sends before shutting
  // its write side.
  ASSERT_TRUE(stream->ReadFull(buf));
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_TRUE(stream->Write("world"));
  (*f)->CloseWrite(std::nullopt);
  // CloseWrite ended the flow's write side, so the client's recv returns "world" and the script
  // exits. Join then waits for its check.
  client.Join();
}

// A steered flow the layer finds no thread for is refused, and the listener goes on taking
// the next. Runs in a child process in a network namespace of its own, which exits with 0
// when all went as it should.
int LayerWithoutThreads() {
  // Moves this child into a new network namespace, leaving the test runner's untouched. Each
  // failing step returns its own code, so the exit status names the step.
  if (::unshare(CLONE_NEWNET) != 0) return 2;
  {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A new namespace has only lo, and it starts down. Setting IFF_UP through SIOCSIFFLAGS makes
    // the loopback connects below possible.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (s < 0 || ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return 3;
    ::close(s);
  }
  std::atomic<int> refused{0};
  // listen_port 0 lets the kernel pick a free port, which is read back through ListenPort.
  LinuxOptions opts{.listen_port = 0};
  // Refusals are counted by the error text the layer reports; exactly two are needed, one per
  // connect.
  opts.on_error = [&](std::string_view what) {
    if (what.find("refusing a steered flow") != std::string_view::npos) refused.fetch_add(1);
  };
  auto layer = LinuxSteering::New(opts, [](const std::shared_ptr<Flow>&) { return true; });
  if (!layer) return 4;
  const uint16_t port = (*layer)->ListenPort();
  base::testing::ThreadShortage shortage;
  if (!shortage.Start()) return 6;
  // Two connections in a row: the second shows the listener still accepts after refusing the
  // first.
  for (int i = 0; i < 2; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 10-second receive timeout turns a hang into EAGAIN, which returns 8. A refusal shows as
    // end of file or a reset error, which both pass; any data returns 9.
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return 7;
    char buf[8];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 8;  // neither refused nor served
    if (n > 0) return 9;
    ::close(c);
  }
  if (refused.load() != 2) return 10;
  // The layer is destroyed here, as the _Exit below would skip its destructor.
  layer->reset();
  return 0;
}

TEST(LinuxSteeringDeathTest, AFlowWithoutAThreadIsRefusedAndTheListenerGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a user with a thread limit";
  if (!testing::Run({"unshare", "--net", "true"})) GTEST_SKIP() << "network namespaces cannot be made here";
  // The threadsafe style runs the death test in a freshly started copy of the binary, which suits
  // a child that starts threads and changes namespace.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit passes the code on without running static destructors or atexit handlers. Any code but 0
  // fails the test and tells which step broke.
  EXPECT_EXIT(std::_Exit(LayerWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::steering
