// The service's providers as the broker drives them: the tunnel's start options reach the
// transparent proxy and the tunnel's end takes its rules away; the DNS proxy runs on the
// steering state the transparent proxy shares, so an answer it relays makes a later flow to
// the answer's address go direct.
#include "extension/brokeradapters.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "extension/dnsproxy/testutil.h"
#include "platform/steering/fake.h"
#include "platform/unifiedlog/unifiedlog.h"

namespace corvane::extension {
namespace {

namespace fs = std::filesystem;
using messages::ProviderResponse;
using steering::FakeFlow;
using steering::SourceApp;

origdst::Endpoint Loopback(uint16_t port) { return {*base::ParseIp("127.0.0.1"), port}; }

// A UDP socket on loopback; Recv waits at most 10 s (a safety bound).
class Udp {
 public:
  Udp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = origdst::ToSockaddr(Loopback(0), ss);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~Udp() { ::close(fd_); }
  uint16_t Port() const { return origdst::LocalOf(fd_)->port; }
  void SendTo(uint16_t port, const std::string& d) {
    sockaddr_storage ss{};
    socklen_t len = origdst::ToSockaddr(Loopback(port), ss);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // The next datagram and the port it came from; "" when none came.
  std::pair<std::string, uint16_t> Recv() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return {"", 0};
    char buf[65536];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) return {"", 0};
    auto e = origdst::FromSockaddr(reinterpret_cast<sockaddr*>(&from), flen);
    return {std::string(buf, static_cast<std::size_t>(n)), e ? e->port : 0};
  }

 private:
  int fd_ = -1;
};

class BrokerAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("adapters-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    unifiedlog::SetSinkForTesting([](const unifiedlog::Record&) {});
    log_file_ = std::make_shared<log::LogFile>((dir_ / "corvane.extension.log").string());
    saved_ = std::make_shared<SavedConfig>((dir_ / kSavedConfigName).string(), Log("config"),
                                           [] { return std::optional<std::string>("this-boot"); });
    provider_ = TransparentProxyProvider::New(ProviderOptions{
        .tunnel = &tunnel_, .saved = saved_, .log = Log("flow"), .dns = dns_, .splice = {.shim_owner = ::geteuid()}});
    adapter_ = std::make_unique<TunnelProviderAdapter>(provider_, &tunnel_, Log("flow"));
  }
  void TearDown() override {
    adapter_.reset();
    provider_.reset();
    unifiedlog::SetSinkForTesting(nullptr);
    fs::remove_all(dir_);
  }

  log::Log Log(std::string category) { return log::Log("corvane.proxy", std::move(category), log_file_); }

  std::optional<base::Error> Start(std::optional<std::string> options) {
    std::optional<base::Error> out = base::MakeError("not completed");
    adapter_->StartProxy(std::move(options), [&](std::optional<base::Error> err) { out = err; });
    return out;
  }
  ProviderResponse Status() {
    std::string reply;
    adapter_->HandleAppMessage(R"({"op":"status"})", [&](std::optional<std::string> r) { reply = r.value_or(""); });
    auto d = ProviderResponse::Decode(reply);
    return d ? *d : ProviderResponse::Failure("undecodable reply " + reply);
  }
  // Whether the transparent proxy takes a new TCP flow. A taken flow fails to open, so no
  // splice starts and the shim plays no part.
  bool Taken(const std::string& address) {
    steering::FlowInjector inject([this](const std::shared_ptr<steering::Flow>& f) { return provider_->HandleNewFlow(f); });
    return inject
        .Inject({.source = SourceApp{.pid = 812, .path = "/usr/bin/curl"},
                 .address = address,
                 .port = 443,
                 .open_error = base::MakeError("not opened in this test")})
        .taken;
  }

  fs::path dir_;
  std::shared_ptr<log::LogFile> log_file_;
  std::shared_ptr<SavedConfig> saved_;
  steering::FakeTunnel tunnel_;
  DNSSteering dns_ = DNSSteering::New();
  std::shared_ptr<TransparentProxyProvider> provider_;
  std::unique_ptr<TunnelProviderAdapter> adapter_;
};

TEST_F(BrokerAdaptersTest, TheTunnelStartsWithTheDocumentAndItsEndTakesTheRulesAway) {
  struct Case {
    const char* what;
    std::optional<std::string> options;
    bool steering;
  } cases[] = {
      {"no options", std::nullopt, false},
      {"text that is no JSON", "{\"version\":2,", false},
      {"an unsupported version", R"({"version":3,"shimPort":15001,"ports":[443]})", false},
      {"a teardown document", R"({"version":2,"shimPort":0,"ports":[443]})", false},
      {"a usable document, unknown members and all", R"({"version":2,"shimPort":15001,"ports":[443],"future":{"x":1}})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(Start(c.options).has_value());
    EXPECT_EQ(Status().steering, c.steering);
    ASSERT_TRUE(tunnel_.Installed().has_value());
    EXPECT_EQ(tunnel_.Installed()->included.size(), c.steering ? 2u : 0u);
  }
  ASSERT_TRUE(fs::exists(dir_ / kSavedConfigName));

  // The tunnel ends: the provider stops and the rules go with it, while the saved copy stays
  // for the next start of this boot.
  dns_.managedHosts->Update({"*.chat.test"}, {});
  bool done = false;
  adapter_->StopProxy(netext::kStopReasonUserInitiated, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_FALSE(provider_->CurrentConfig().has_value());
  EXPECT_TRUE(tunnel_.Installed()->included.empty());
  EXPECT_FALSE(dns_.managedHosts->HasManagedHosts());
  EXPECT_TRUE(fs::exists(dir_ / kSavedConfigName));
  ASSERT_FALSE(Start(std::nullopt).has_value());
  EXPECT_EQ(Status().steering, true);
}

TEST_F(BrokerAdaptersTest, AnswersTheDNSProxyRelaysMakeFlowsGoDirect) {
  using dns::testing::Query;
  using dnsproxy::testing::AnswerTo;
  ASSERT_FALSE(
      Start(R"({"version":2,"shimPort":15001,"ports":[443],"dnsProxy":true,"managedHosts":["*.chat.test"]})").has_value());

  Udp resolver, client;
  std::vector<uint16_t> redirects;
  DNSProviderAdapter dns(DNSProviderOptions{
      .addresses = {"127.0.0.1"},
      .state = dns_,
      .redirect =
          [&](uint16_t port) {
            redirects.push_back(port);
            return base::Ok();
          },
      .log = DNSLog(Log("dns")),
      .lookup = std::make_shared<dnsproxy::testing::FixedLookup>(Loopback(resolver.Port())),
  });
  std::optional<base::Error> started = base::MakeError("not completed");
  dns.StartProxy([&](std::optional<base::Error> err) { started = err; });
  ASSERT_FALSE(started.has_value()) << started->Message();
  const uint16_t port = dns.Port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(redirects, std::vector<uint16_t>{port});

  EXPECT_TRUE(Taken("192.0.2.7"));
  // The HTTPS record of a managed name is answered by the proxy itself, from the patterns the
  // transparent proxy shared: NOERROR, no answer.
  client.SendTo(port, Query(1, "api.chat.test", 65));
  const std::string https = client.Recv().first;
  ASSERT_GE(https.size(), 12u);
  EXPECT_EQ(static_cast<uint8_t>(https[3]), 0x80);
  EXPECT_EQ(https.substr(6, 2), std::string(2, '\0'));

  // An unmanaged name goes to the resolver (the HTTPS query never did), and its address is
  // direct from then on.
  client.SendTo(port, Query(2, "plain.test", 1));
  auto [query, query_port] = resolver.Recv();
  ASSERT_EQ(query.substr(2), Query(2, "plain.test", 1).substr(2));  // under an id of the proxy's
  const std::string answer = AnswerTo(query, {{std::string("\xc0\x00\x02\x07", 4), 300}});
  resolver.SendTo(query_port, answer);
  EXPECT_EQ(client.Recv().first, AnswerTo(Query(2, "plain.test", 1), {{std::string("\xc0\x00\x02\x07", 4), 300}}));
  EXPECT_FALSE(Taken("192.0.2.7"));
  EXPECT_TRUE(Taken("192.0.2.8"));

  // A managed name's address stays steered.
  client.SendTo(port, Query(3, "api.chat.test", 1));
  std::tie(query, query_port) = resolver.Recv();
  resolver.SendTo(query_port, AnswerTo(query, {{std::string("\xc0\x00\x02\x08", 4), 300}}));
  ASSERT_FALSE(client.Recv().first.empty());
  EXPECT_TRUE(Taken("192.0.2.8"));

  // The DNS proxy stops: the redirect ends and the direct addresses are forgotten, while the
  // patterns stay the transparent proxy's.
  dns.StopProxy(netext::kStopReasonUserInitiated, nullptr);
  EXPECT_EQ(redirects, (std::vector<uint16_t>{port, 0}));
  EXPECT_EQ(dns.Port(), 0);
  EXPECT_TRUE(Taken("192.0.2.7"));
  EXPECT_TRUE(dns_.managedHosts->HasManagedHosts());
}

TEST_F(BrokerAdaptersTest, AFailedRedirectLeavesNoDNSProxyBehind) {
  auto probe = dnsproxy::OpenSockets({"127.0.0.1"}, 0);
  ASSERT_TRUE(probe.has_value());
  const uint16_t port = probe->port;
  dnsproxy::CloseSockets(*probe);

  bool fail = true;
  DNSProviderAdapter dns(DNSProviderOptions{
      .addresses = {"127.0.0.1"},
      .port = port,
      .state = dns_,
      .redirect = [&](uint16_t) { return fail ? base::Fail("nft said no") : base::Ok(); },
      .log = DNSLog(Log("dns")),
  });
  std::optional<base::Error> err;
  dns.StartProxy([&](std::optional<base::Error> e) { err = e; });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "unable to redirect dns to the dns proxy: nft said no");
  EXPECT_EQ(dns.Port(), 0);
  // Its sockets were closed: the next start binds the same port.
  fail = false;
  dns.StartProxy([&](std::optional<base::Error> e) { err = e; });
  ASSERT_FALSE(err.has_value()) << err->Message();
  EXPECT_EQ(dns.Port(), port);
}

}  // namespace
}  // namespace corvane::extension
