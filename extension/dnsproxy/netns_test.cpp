// The DNS proxy as it runs in production: in a network namespace the test makes, nftables
// redirects the client's DNS (UDP and TCP port 53) to the proxy, which finds the resolver
// through conntrack and SO_ORIGINAL_DST and asks it on marked sockets that the redirect lets
// pass. dnsmasq in a second namespace is the resolver; dig, kdig and dnspython are the clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/net.h"
#include "base/process.h"
#include "base/testing/netns.h"
#include "extension/dnsproxy/provider.h"
#include "extension/dnsproxy/testutil.h"

namespace corvane::extension::dnsproxy {
namespace {

using namespace std::chrono_literals;
using testing::FakeSteering;

constexpr uint32_t kMark = 0x1;

using base::testing::RunTool;

class SteeredDNS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and nftables rules";
    for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft", "/usr/sbin/dnsmasq", "/usr/bin/dig", "/usr/bin/kdig"}) {
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    std::string failure;
    pair_ = base::testing::ResolverPair::Make(
        {.tag = "cvdp",
         // The resolver would answer the canary and the HTTPS record itself: an answer from the
         // proxy is told apart by what it lacks.
         .dnsmasq = {"--local=/example.test/", "--address=/use-application-dns.net/10.7.7.7",
                     "--host-record=chat.example.test,10.9.9.9", "--host-record=plain.example.test,10.8.8.8,600",
                     "--host-record=other.example.test,10.8.8.9", "--host-record=v6.example.test,fd00::99",
                     "--dns-rr=chat.example.test,65,000100", "--dns-rr=chat.example.test,64,000100"},
         .probe_name = "chat.example.test",
         .probe_answer = "10.9.9.9"},
        &failure);
    if (!pair_ && failure.empty()) GTEST_SKIP() << "network namespaces cannot be made here";
    ASSERT_NE(pair_, nullptr) << failure;

    steering_.SetManaged({"*.example.test"});
    base::SetDialMark(kMark);
    failure.clear();
    bool entered = pair_->EnterClient([&] {
      auto sockets = OpenSockets({"127.0.0.1", "::1"}, 0);
      if (!sockets) {
        failure = sockets.error().Message();
        return;
      }
      port_ = sockets->port;
      DNSProxyProvider::Options o;
      o.sockets = *sockets;
      o.managed_hosts = &steering_;
      o.direct_addresses = &steering_;
      auto p = DNSProxyProvider::New(std::move(o));
      if (!p) {
        failure = p.error().Message();
        return;
      }
      proxy_ = std::move(*p);
    });
    ASSERT_TRUE(entered) << "unable to enter the client namespace";
    ASSERT_TRUE(failure.empty()) << failure;
    const std::string rules = fmt::format(
        "table inet cvtest {{ chain out {{ type nat hook output priority -100; policy accept; "
        "meta mark {} return; oifname \"lo\" return; "
        "udp dport 53 redirect to :{}; tcp dport 53 redirect to :{}; }}; }}",
        kMark, port_, port_);
    std::string out;
    ASSERT_TRUE(RunTool(pair_->InClient({"nft", rules}), &out)) << out;
  }

  void TearDown() override {
    proxy_.reset();
    base::SetDialMark(0);
    pair_.reset();
  }

  std::string InClient(std::vector<std::string> argv) {
    std::string out;
    RunTool(pair_->InClient(std::move(argv)), &out);
    return out;
  }

  std::unique_ptr<base::testing::ResolverPair> pair_;
  FakeSteering steering_;
  uint16_t port_ = 0;
  std::unique_ptr<DNSProxyProvider> proxy_;
};

TEST_F(SteeredDNS, DigGetsLocalAnswersAndTheResolversOnes) {
  // The canary: NXDOMAIN from the proxy, where dnsmasq would have answered 10.7.7.7.
  std::string canary = InClient({"dig", "+tries=1", "+timeout=3", "@10.53.0.1", "use-application-dns.net"});
  EXPECT_NE(canary.find("status: NXDOMAIN"), std::string::npos) << canary;
  EXPECT_EQ(canary.find("10.7.7.7"), std::string::npos) << canary;

  // HTTPS of a managed name: NOERROR with no answer, where dnsmasq holds a record.
  std::string https = InClient({"dig", "+tries=1", "+timeout=3", "@10.53.0.1", "-t", "TYPE65", "chat.example.test"});
  EXPECT_NE(https.find("status: NOERROR"), std::string::npos) << https;
  EXPECT_NE(https.find("ANSWER: 0,"), std::string::npos) << https;
  // SVCB of the same name reaches dnsmasq.
  std::string svcb = InClient({"dig", "+tries=1", "+timeout=3", "@10.53.0.1", "-t", "TYPE64", "chat.example.test"});
  EXPECT_NE(svcb.find("ANSWER: 1,"), std::string::npos) << svcb;

  // Over TCP, an ordinary name gets dnsmasq's answer, and its address is recorded with the
  // name and TTL before the answer is written.
  std::string plain = InClient({"dig", "+tcp", "+short", "+tries=1", "+timeout=3", "@10.53.0.1", "plain.example.test"});
  EXPECT_EQ(plain, "10.8.8.8\n");
  FakeSteering::Recorded rec;
  for (;;) {
    auto r = steering_.recorded.TryRecv();
    ASSERT_TRUE(r.has_value()) << "plain.example.test was not recorded";
    if (r->name == "plain.example.test") {
      rec = *r;
      break;
    }
  }
  EXPECT_EQ(rec.addresses, std::vector<std::string>{std::string("\x0A\x08\x08\x08", 4)});
  EXPECT_EQ(rec.ttl, 600.0);
  EXPECT_GE(proxy_->RelaysStarted(), 1u);
}

TEST_F(SteeredDNS, KdigKeepsOneTcpConnectionForTwoQueries) {
  const uint64_t before = proxy_->RelaysStarted();
  std::string out = InClient({"kdig", "+tcp", "+keepopen", "+short", "+timeout=3", "@10.53.0.1", "plain.example.test",
                              "A", "other.example.test", "A"});
  EXPECT_NE(out.find("10.8.8.8"), std::string::npos) << out;
  EXPECT_NE(out.find("10.8.8.9"), std::string::npos) << out;
  EXPECT_EQ(proxy_->RelaysStarted(), before + 1) << "the two queries did not share one connection";
}

TEST_F(SteeredDNS, DnspythonReadsTheAnswersOverBothFamilies) {
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/dns")) GTEST_SKIP() << "python3-dnspython is missing";
  const std::string script = std::string(std::getenv("CORVANE_SOURCE_DIR") ? std::getenv("CORVANE_SOURCE_DIR") : ".") +
                             "/extension/dnsproxy/testdata/dnspython_check.py";
  for (const char* server : {"10.53.0.1", "fd53::1"}) {
    std::string out = InClient({"/usr/bin/python3", script, server});
    nlohmann::json got = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(got.is_array()) << out;
    ASSERT_EQ(got.size(), 7u) << out;
    for (const auto& r : got) {
      SCOPED_TRACE(r.dump());
      EXPECT_TRUE(r["id_matches"].get<bool>());
      EXPECT_TRUE(r["qr"].get<bool>());
      EXPECT_EQ(r["question"].size(), 1u);
    }
    // Local answers: RA set, AA clear, nothing in any section, not even the OPT record.
    for (int i : {0, 1}) {
      EXPECT_EQ(got[i]["rcode"], "NXDOMAIN");
      EXPECT_TRUE(got[i]["answers"].empty());
      EXPECT_TRUE(got[i]["ra"].get<bool>());
      EXPECT_FALSE(got[i]["aa"].get<bool>());
      EXPECT_EQ(got[i]["additional"], 0);
    }
    for (int i : {2, 3}) {
      EXPECT_EQ(got[i]["rcode"], "NOERROR");
      EXPECT_TRUE(got[i]["answers"].empty());
      EXPECT_EQ(got[i]["question"][0], "chat.example.test. HTTPS");
    }
    EXPECT_EQ(got[4]["answers"].size(), 1u);  // SVCB from dnsmasq
    EXPECT_EQ(got[5]["answers"], nlohmann::json::array({"10.8.8.8"}));
    EXPECT_EQ(got[6]["answers"], nlohmann::json::array({"fd00::99"}));
  }
}

// What an application that sends from `port` gets for the canary name: 'p' for the proxy's
// NXDOMAIN, 'r' for an answer of the resolver (the redirect was skipped), 'h' when the port is
// held by another socket, '-' for no answer.
class PortSweep {
 public:
  explicit PortSweep(std::vector<uint16_t> ports) : ports_(std::move(ports)) {}

  // Tries every port once, up to `batch` at a time; returns the outcome per port.
  std::map<uint16_t, char> Run(std::size_t batch) {
    std::map<uint16_t, char> out;
    for (std::size_t at = 0; at < ports_.size(); at += batch) {
      std::vector<std::pair<uint16_t, int>> open;
      for (std::size_t i = at; i < std::min(ports_.size(), at + batch); ++i) {
        const uint16_t port = ports_[i];
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in local{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
          out[port] = 'h';
          if (fd >= 0) ::close(fd);
          continue;
        }
        open.emplace_back(port, fd);
        out[port] = '-';
      }
      // A datagram the proxy's buffer had no room for is sent again.
      for (int attempt = 0; attempt < 6; ++attempt) {
        std::vector<pollfd> waiting;
        for (auto [port, fd] : open) {
          if (out[port] != '-') continue;
          const std::string q = testing::Query(port, "use-application-dns.net", dns::kTypeA);
          sockaddr_in resolver{.sin_family = AF_INET, .sin_port = htons(53), .sin_addr = {}, .sin_zero = {}};
          ::inet_pton(AF_INET, "10.53.0.1", &resolver.sin_addr);
          ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&resolver), sizeof resolver);
          waiting.push_back({fd, POLLIN, 0});
        }
        if (waiting.empty()) break;
        const auto until = std::chrono::steady_clock::now() + 500ms;
        std::size_t answered = 0;
        while (answered < waiting.size() && std::chrono::steady_clock::now() < until) {
          if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
          for (auto& w : waiting) {
            if ((w.revents & POLLIN) == 0) continue;
            char buf[512];
            ssize_t n = ::recv(w.fd, buf, sizeof buf, 0);
            w.revents = 0;
            if (n < 12) continue;
            w.events = 0;
            ++answered;
            const uint16_t port = static_cast<uint16_t>(uint8_t(buf[0]) << 8 | uint8_t(buf[1]));
            out[port] = (buf[3] & 0x0F) == 3 ? 'p' : 'r';
          }
        }
      }
      for (auto [port, fd] : open) ::close(fd);
    }
    return out;
  }

 private:
  std::vector<uint16_t> ports_;
};

// However an application picks its source port, its DNS reaches the proxy. First the proxy
// forwards queries of its own (with a socket per query, each would leave a port behind whose
// connection-tracking entry is not redirected); then every local port is tried with the
// canary name, which only the proxy answers with NXDOMAIN (the resolver says 10.7.7.7). A
// port the proxy holds cannot be taken at all.
TEST_F(SteeredDNS, NoClientSourcePortSkipsTheProxy) {
  std::map<uint16_t, char> outcome;
  std::string failure;
  ASSERT_TRUE(pair_->EnterClient([&] {
    for (int i = 0; i < 300; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in resolver{.sin_family = AF_INET, .sin_port = htons(53), .sin_addr = {}, .sin_zero = {}};
      ::inet_pton(AF_INET, "10.53.0.1", &resolver.sin_addr);
      const std::string q = testing::Query(static_cast<uint16_t>(i), "plain.example.test", dns::kTypeA);
      ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&resolver), sizeof resolver);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) failure = "a forwarded query got no answer";
      ::close(fd);
    }
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    range >> low >> high;
    if (low <= 0 || high < low || high > 65535) {
      failure = "unable to read the local port range";
      return;
    }
    std::vector<uint16_t> ports;
    for (int p = low; p <= high; ++p) ports.push_back(static_cast<uint16_t>(p));
    outcome = PortSweep(std::move(ports)).Run(128);
  }));
  ASSERT_TRUE(failure.empty()) << failure;
  ASSERT_FALSE(outcome.empty());
  std::map<char, std::size_t> count;
  std::vector<uint16_t> skipped;
  for (auto [port, o] : outcome) {
    ++count[o];
    if (o == 'r' && skipped.size() < 10) skipped.push_back(port);
  }
  EXPECT_EQ(count['r'], 0u) << "ports whose queries skipped the proxy, first ones: " << fmt::format("{}", fmt::join(skipped, " "));
  EXPECT_EQ(count['-'], 0u) << "ports without an answer";
  EXPECT_LE(count['h'], 16u) << "ports held: more than the proxy's own";
  EXPECT_GT(count['p'], 1000u);
}

}  // namespace
}  // namespace corvane::extension::dnsproxy
