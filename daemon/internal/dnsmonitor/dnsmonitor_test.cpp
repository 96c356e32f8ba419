#include "daemon/internal/dnsmonitor/dnsmonitor.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/netns.h"
#include "daemon/internal/dnsmonitor/testing.h"

namespace corvane::dnsmonitor {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Bytes;
using testing::Ethernet4;
using testing::Span;

TEST(ChooseDevices, Table) {
  std::vector<Device> devices = {
      {"eth0", {"10.1.2.3", "fe80::1"}},
      {"lo", {"127.0.0.1", "::1"}},
      {"link-local-only", {"fe80::2", "fe80::3"}},
      {"self-assigned", {"169.254.1.1", "10.1.2.4"}},
      {"usable-then-loopback", {"10.1.2.5", "127.0.0.2"}},
      {"v6", {"fe80::9", "2001:db8::5"}},
      {"nothing", {}},
      {"any", {}},
      {"wlan0", {"192.168.1.20"}},
      {"odd", {"169.10.0.1"}},  // any text that begins with 169 disqualifies
  };
  EXPECT_EQ(ChooseDevices(devices), (std::vector<std::string>{"eth0", "v6", "wlan0"}));
}

// Records what the monitor reports; can be told to refuse like a full queue.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> domains;
  bool refuse = false;
  base::Chan<std::string> reported{256};

  Reporter AsReporter() {
    return Reporter{[this](std::string_view d) -> base::Status {
                      std::lock_guard lock(mu);
                      if (refuse) return base::Fail("URL reporter channel is full");
                      domains.emplace_back(d);
                      reported.TrySend(std::string(d));
                      return base::Ok();
                    },
                    [] { return true; }};
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(domains, {});
  }
};

base::Status Feed(Monitor& m, const std::string& device, const Bytes& dns, bool from_server) {
  Bytes packet = Ethernet4(dns, from_server);
  return m.HandlePacket(device, kLinkEthernet, Span(packet));
}

base::Status Query(Monitor& m, const std::string& device, uint16_t id, const std::string& name) {
  return Feed(m, device, testing::Message(id, false, 0, name, kTypeA), false);
}

base::Status Respond(Monitor& m, uint16_t id, uint8_t rcode, const std::string& name, std::vector<Answer> answers) {
  return Feed(m, "eth0", testing::Message(id, true, rcode, name, kTypeA, std::move(answers)), true);
}

TEST(HandlePacket, QueriesAndResponses) {
  Recorder rec;
  auto m = Monitor::New(Config{}, rec.AsReporter());

  // A name error keeps the query; a later good answer with the same id reports it.
  ASSERT_TRUE(Query(*m, "eth0", 1, "chat.openai.com"));
  EXPECT_EQ(m->PendingQueries(), 1u);
  ASSERT_TRUE(Respond(*m, 1, 3, "chat.openai.com", {}));
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(m->PendingQueries(), 1u);
  ASSERT_TRUE(Respond(*m, 1, 0, "chat.openai.com", {{kTypeA, "10.0.0.7"}, {kTypeAAAA, "2001:db8::7"}}));
  EXPECT_EQ(rec.Take(), std::vector<std::string>{"chat.openai.com"});
  EXPECT_EQ(m->PendingQueries(), 0u);

  // Only CNAME answers: nothing reported, and the query is forgotten.
  ASSERT_TRUE(Query(*m, "eth0", 2, "alias.example.com"));
  ASSERT_TRUE(Respond(*m, 2, 0, "alias.example.com", {{kTypeCNAME, std::string("\x01x\xc0\x0c", 4)}}));
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(m->PendingQueries(), 0u);

  // Names that are never reported, though they resolve.
  for (const char* name : {"localhost.example.com", "intranet", "api.pellory.com", "x.127.0.0.1.nip.io"}) {
    ASSERT_TRUE(Query(*m, "eth0", 3, name));
    ASSERT_TRUE(Respond(*m, 3, 0, name, {{kTypeA, "10.0.0.8"}}));
    EXPECT_TRUE(rec.Take().empty()) << name;
    EXPECT_EQ(m->PendingQueries(), 0u) << name;
  }

  // One table for all devices: the later query with an id wins, and the answer reports the
  // pending query's name whatever its own question says.
  ASSERT_TRUE(Query(*m, "eth0", 4, "first.example.com"));
  ASSERT_TRUE(Query(*m, "wlan0", 4, "second.example.com"));
  EXPECT_EQ(m->PendingQueries(), 1u);
  ASSERT_TRUE(Respond(*m, 4, 0, "other.example.com", {{kTypeA, "10.0.0.9"}}));
  EXPECT_EQ(rec.Take(), std::vector<std::string>{"second.example.com"});

  // Answers without a pending query, queries without questions and packets without DNS are
  // ignored.
  ASSERT_TRUE(Respond(*m, 5, 0, "stray.example.com", {{kTypeA, "10.0.0.10"}}));
  ASSERT_TRUE(Feed(*m, "eth0", testing::Message(6, false, 0, "", 0), false));
  Bytes junk = {1, 2, 3};
  ASSERT_TRUE(m->HandlePacket("eth0", kLinkEthernet, Span(junk)));
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(m->PendingQueries(), 0u);

  // A refused report is an error of the handler, and the query stays for a later answer.
  ASSERT_TRUE(Query(*m, "eth0", 7, "gemini.google.com"));
  rec.refuse = true;
  auto st = Respond(*m, 7, 0, "gemini.google.com", {{kTypeA, "10.0.0.11"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unable to report domain (gemini.google.com): URL reporter channel is full");
  EXPECT_EQ(m->PendingQueries(), 1u);
  rec.refuse = false;
  ASSERT_TRUE(Respond(*m, 7, 0, "gemini.google.com", {{kTypeA, "10.0.0.11"}}));
  EXPECT_EQ(rec.Take(), std::vector<std::string>{"gemini.google.com"});

  // Without a reporter nothing is reported, and answered queries are still forgotten.
  auto bare = Monitor::New(Config{}, Reporter{});
  ASSERT_TRUE(Query(*bare, "eth0", 8, "claude.ai"));
  ASSERT_TRUE(Respond(*bare, 8, 0, "claude.ai", {{kTypeA, "10.0.0.12"}}));
  EXPECT_EQ(bare->PendingQueries(), 0u);
}

// Captures fed by the test: each device's packets come from a queue; an empty value ends the
// stream as a device that went away does.
class FakeCapturer : public Capturer {
 public:
  using Feed = base::Chan<std::optional<std::string>>;

  class FakeCapture : public Capture {
   public:
    explicit FakeCapture(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
    base::Status SetFilter(const std::string& expression) override {
      if (expression != kFilter) return base::Fail("unexpected filter " + expression);
      return base::Ok();
    }
    int LinkType() const override { return kLinkEthernet; }
    base::Result<std::optional<std::string>> Next(const base::Context& ctx) override {
      auto v = feed_->Recv(ctx);
      if (!v) return base::Fail(v.error());
      return *v;
    }

   private:
    std::shared_ptr<Feed> feed_;
  };

  base::Result<std::vector<Device>> Devices() override {
    std::lock_guard lock(mu_);
    if (list_error_) return base::Fail(*list_error_);
    return devices_;
  }

  base::Result<std::unique_ptr<Capture>> OpenLive(const std::string& device, const CaptureConfig& cfg) override {
    opened.TrySend(device);
    EXPECT_EQ(cfg.snap_len, 1600);
    EXPECT_FALSE(cfg.promiscuous);
    std::lock_guard lock(mu_);
    if (unopenable_.contains(device)) return base::Fail("permission denied");
    auto& feed = feeds_[device];
    feed = std::make_shared<Feed>(16);
    return std::unique_ptr<Capture>(new FakeCapture(feed));
  }

  void SetDevices(std::vector<Device> d) {
    std::lock_guard lock(mu_);
    devices_ = std::move(d);
  }
  void SetListError(std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    list_error_ = std::move(e);
  }
  void SetUnopenable(const std::string& name, bool bad) {
    std::lock_guard lock(mu_);
    if (bad) {
      unopenable_.insert(name);
    } else {
      unopenable_.erase(name);
    }
  }
  std::shared_ptr<Feed> FeedOf(const std::string& device) {
    std::lock_guard lock(mu_);
    return feeds_[device];
  }

  base::Chan<std::string> opened{64};

 private:
  std::mutex mu_;
  std::vector<Device> devices_;
  std::optional<std::string> list_error_;
  std::set<std::string> unopenable_;
  std::map<std::string, std::shared_ptr<Feed>> feeds_;
};

std::string Recv(base::Chan<std::string>& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  base::CancelOnExit guard(cancel);
  auto v = ch.Recv(ctx);
  EXPECT_TRUE(v.has_value()) << "nothing arrived";
  return v ? *v : "";
}

class SupervisorTest : public ::testing::Test {
 protected:
  std::unique_ptr<Monitor> Make(Config cfg = {}) {
    Options o;
    o.capturer = &capturer_;
    o.clock = &clock_;
    o.current_user = []() -> base::Result<UserInfo> { return UserInfo{"root", "0", "0"}; };
    o.on_capture_started = [this](const std::string& d) { started_.TrySend(d); };
    o.on_capture_ended = [this](const std::string& d) { ended_.TrySend(d); };
    return Monitor::New(std::move(cfg), rec_.AsReporter(), std::move(o));
  }

  FakeCapturer capturer_;
  base::FakeClock clock_;
  Recorder rec_;
  base::Chan<std::string> started_{64};
  base::Chan<std::string> ended_{64};
};

TEST_F(SupervisorTest, StartChecksTheUserAndTheDevices) {
  struct Case {
    base::Result<UserInfo> user;
    std::optional<std::string> list_error;
    std::string want;  // empty: starts
  } cases[] = {
      {UserInfo{"alice", "1000", "1000"}, std::nullopt, "user 'alice' is not root ('1000') or in root group ('1000')"},
      {base::Fail("unknown userid 4242"), std::nullopt, "unable to get current user: unknown userid 4242"},
      {UserInfo{"root", "0", "0"}, "no devices here",
       "unable to scan for interfaces: unable to find network interfaces: no devices here"},
      {UserInfo{"capture", "1000", "0"}, std::nullopt, ""},
  };
  for (auto& c : cases) {
    capturer_.SetListError(c.list_error);
    Options o;
    o.capturer = &capturer_;
    o.clock = &clock_;
    o.current_user = [user = c.user] { return user; };
    auto monitor = Monitor::New(Config{}, Reporter{}, std::move(o));
    auto st = monitor->Start(base::Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST_F(SupervisorTest, CapturesComeAndGoWithTheDevices) {
  capturer_.SetDevices({{"eth0", {"10.1.2.3", "fe80::1"}}, {"lo", {"127.0.0.1"}}, {"bad0", {"10.9.9.9"}}});
  capturer_.SetUnopenable("bad0", true);
  auto m = Make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  ASSERT_TRUE(m->Start(ctx).has_value());
  EXPECT_EQ(Recv(started_), "eth0");
  EXPECT_EQ(Recv(ended_), "bad0");  // could not be opened: logged, and retried at a later scan

  // Packets of the device reach the reporter.
  auto feed = capturer_.FeedOf("eth0");
  Bytes query = Ethernet4(testing::Message(1, false, 0, "chat.openai.com", kTypeA), false);
  feed->TrySend(std::string(query.begin(), query.end()));
  Bytes answer = Ethernet4(testing::Message(1, true, 0, "chat.openai.com", kTypeA, {{kTypeA, "10.0.0.1"}}));
  feed->TrySend(std::string(answer.begin(), answer.end()));
  EXPECT_EQ(Recv(rec_.reported), "chat.openai.com");

  // The device goes away: its task ends; the next scan that finds it again starts a new one,
  // and a device that appeared meanwhile joins; the unopenable one is tried again.
  feed->TrySend(std::nullopt);
  EXPECT_EQ(Recv(ended_), "eth0");
  EXPECT_EQ(m->MonitoredInterfaces(), std::set<std::string>{});
  capturer_.SetDevices({{"eth0", {"10.1.2.3"}}, {"wg0", {"10.200.0.2"}}, {"bad0", {"10.9.9.9"}}});
  while (capturer_.opened.TryRecv()) {
  }
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(60s);
  std::set<std::string> restarted = {Recv(started_), Recv(started_)};
  EXPECT_EQ(restarted, (std::set<std::string>{"eth0", "wg0"}));
  EXPECT_EQ(Recv(ended_), "bad0");
  EXPECT_EQ(m->MonitoredInterfaces(), (std::set<std::string>{"eth0", "wg0"}));

  // A failed rescan keeps the running captures.
  capturer_.SetListError("netlink went away");
  clock_.Advance(60s);
  capturer_.SetListError(std::nullopt);
  capturer_.SetUnopenable("bad0", false);
  clock_.Advance(60s);
  EXPECT_EQ(Recv(started_), "bad0");
  EXPECT_EQ(m->MonitoredInterfaces(), (std::set<std::string>{"bad0", "eth0", "wg0"}));

  // The end of the context ends every capture and the supervisor.
  cancel();
  m->Wait();
  EXPECT_EQ(m->MonitoredInterfaces(), std::set<std::string>{});
}

TEST_F(SupervisorTest, NamedInterfaceOnly) {
  capturer_.SetDevices({{"eth0", {"10.1.2.3"}}, {"wlan0", {"10.1.2.4"}}});
  Config cfg;
  cfg.interface_name = "wlan0";
  auto m = Make(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  ASSERT_TRUE(m->Start(ctx).has_value());
  EXPECT_EQ(Recv(started_), "wlan0");
  EXPECT_EQ(m->MonitoredInterfaces(), std::set<std::string>{"wlan0"});
}

// Live capture with libpcap: dig asks dnsmasq across a veth pair between two network
// namespaces made by the test, and the monitor watches the client side.
class LiveCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root (network namespaces and raw sockets)";
    for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/dnsmasq", "/usr/bin/dig"}) {
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    std::string failure;
    pair_ = base::testing::ResolverPair::Make(
        {.tag = "cvdns",
         .dnsmasq = {"--local=/example.test/", "--host-record=chat.example.test,10.9.9.9",
                     "--host-record=v6.example.test,fd00::99"},
         .probe_name = "chat.example.test",
         .probe_answer = "10.9.9.9"},
        &failure);
    if (!pair_ && failure.empty()) GTEST_SKIP() << "network namespaces cannot be made here";
    ASSERT_NE(pair_, nullptr) << failure;
  }

  void TearDown() override { pair_.reset(); }

  std::string Dig(std::vector<std::string> args) {
    std::vector<std::string> argv = {"dig", "+tries=1", "+timeout=2"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    base::CancelOnExit guard(cancel);
    auto r = base::RunProcess(ctx, {pair_->InClient(std::move(argv))});
    return r ? r->out : "";
  }

  std::unique_ptr<base::testing::ResolverPair> pair_;
};

TEST_F(LiveCapture, ReportsWhatDigResolves) {
  Recorder rec;
  base::Chan<std::string> started{8};
  std::unique_ptr<Monitor> m;
  base::Status st = base::Ok();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit guard(cancel);
  // Threads inherit the network namespace of the thread that starts them, so the monitor's
  // tasks, started here, capture inside the client namespace.
  bool entered = pair_->EnterClient([&] {
    Options o;
    o.on_capture_started = [&](const std::string& d) { started.TrySend(d); };
    m = Monitor::New(Config{}, rec.AsReporter(), std::move(o));
    st = m->Start(ctx);
  });
  ASSERT_TRUE(entered) << "unable to enter the client namespace";
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Recv(started), "vc");  // lo holds 127.0.0.1 and is left out
  EXPECT_EQ(m->MonitoredInterfaces(), std::set<std::string>{"vc"});

  EXPECT_EQ(Dig({"+short", "@10.53.0.1", "chat.example.test", "A"}), "10.9.9.9\n");
  EXPECT_EQ(Recv(rec.reported), "chat.example.test");
  EXPECT_EQ(Dig({"+short", "@fd53::1", "v6.example.test", "AAAA"}), "fd00::99\n");
  EXPECT_EQ(Recv(rec.reported), "v6.example.test");
  // A name error reports nothing: the next report is the next good answer.
  Dig({"@10.53.0.1", "missing.example.test", "A"});
  Dig({"@10.53.0.1", "chat.example.test", "A"});
  EXPECT_EQ(Recv(rec.reported), "chat.example.test");
  EXPECT_EQ(m->PendingQueries(), 1u);  // the unanswered one

  cancel();
  m->Wait();
  EXPECT_EQ(m->MonitoredInterfaces(), std::set<std::string>{});
}

}  // namespace
}  // namespace corvane::dnsmonitor
