// The control library against the extension service's broker, in process, with providers
// that record what reaches them.
#include "extension-control/control.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/testing/tempdir.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "internal/xdg/xdg.h"
#include "platform/netext/broker.h"
#include "platform/netext/fake.h"
#include "platform/unifiedlog/unifiedlog.h"

namespace corvane::extensioncontrol {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using netext::FakeTunnelProvider;

template <class T>
std::optional<T> Recv(base::Chan<T>& ch) {
  return base::testing::Receive(ch);
}

// The unit's state as systemctl would show it; an activation can be held until released.
class FakeSysext : public sysext::Manager {
 public:
  base::Status Activate(const base::Context&, std::string_view) override {
    // A held activation outlasts the call's own bound: only the test lets it go.
    if (hold && !Recv(release)) return base::Fail("never released");
    enabled = true;
    return base::Ok();
  }
  base::Status Deactivate(const base::Context&, std::string_view) override {
    enabled = false;
    return base::Ok();
  }
  base::Result<std::vector<sysext::ExtensionProperties>> Properties(const base::Context&, std::string_view id) override {
    if (fail_properties) return base::Fail("systemctl is not there");
    return std::vector<sysext::ExtensionProperties>{{std::string(id), enabled.load(), false, false}};
  }
  std::atomic<bool> enabled{false};
  std::atomic<bool> hold{false};
  std::atomic<bool> fail_properties{false};
  base::Chan<int> release{4};
};

constexpr const char* kConfig =
    R"({"version":2,"shimPort":15001,"ports":[443,80],"blockQUIC":true,"dnsProxy":true,)"
    R"("managedHosts":["*.chat.test"],"excludedHosts":[],"future":{"x":1}})";

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short whatever TMPDIR is: the broker's socket lives here.
    dir_ = base::testing::ShortTempDir("cvcontrol");
    ASSERT_FALSE(dir_.empty());
    StartBroker();
  }
  void TearDown() override {
    control_.reset();
    broker_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartBroker() {
    netext::BrokerOptions o;
    o.socket_path = (dir_ / "broker.sock").string();
    o.preferences_path = (dir_ / "prefs.json").string();
    o.tunnel = &tunnel_;
    o.dns = &dns_;
    auto b = netext::Broker::Start(o);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    broker_ = std::move(*b);
  }

  Control& Make(Timeouts t = {}) {
    Control::Options o;
    o.client = std::make_shared<netext::Client>((dir_ / "broker.sock").string());
    o.sysext = sysext_;
    o.timeouts = t;
    o.log = [this](LogLevel, std::string_view m) { logs_.TrySend(std::string(m)); };
    control_ = std::make_unique<Control>(std::move(o));
    return *control_;
  }

  std::string LastError() {
    const char* e = control_->LastError();
    return e != nullptr ? e : "<null>";
  }

  std::filesystem::path dir_;
  FakeTunnelProvider tunnel_;
  netext::FakeDNSProvider dns_;
  std::unique_ptr<netext::Broker> broker_;
  std::shared_ptr<FakeSysext> sysext_ = std::make_shared<FakeSysext>();
  base::Chan<std::string> logs_{1024};
  std::unique_ptr<Control> control_;
};

TEST_F(ControlTest, ActivateConfigureAndRun) {
  Control& c = Make();
  EXPECT_EQ(c.LastError(), nullptr);
  EXPECT_EQ(c.ProxyDisconnects(), 0);
  EXPECT_EQ(c.Status(), 1);  // the unit is not enabled
  EXPECT_EQ(c.Activate(), 1);
  EXPECT_EQ(c.Status(), 3);  // enabled, but no tunnel was ever saved

  ASSERT_EQ(c.Configure(kConfig), 1) << LastError();
  EXPECT_EQ(c.LastError(), nullptr);
  // The tunnel starts with the whole document, unknown members included, and then hears the
  // configure message with the members the provider knows.
  auto options = nlohmann::json::parse(*Recv(tunnel_.started));
  EXPECT_EQ(options, nlohmann::json::parse(kConfig));
  auto msg = nlohmann::json::parse(*Recv(tunnel_.messages));
  EXPECT_EQ(msg["op"], "configure");
  auto expected = nlohmann::json::parse(kConfig);
  expected.erase("future");
  EXPECT_EQ(msg["config"], expected);
  EXPECT_EQ(*Recv(dns_.events), "start");
  EXPECT_EQ(c.Status(), 4);
  EXPECT_EQ(broker_->State().status, netext::TunnelStatus::kConnected);

  // While connected a configure only sends the message; the tunnel is not restarted.
  ASSERT_EQ(c.Configure(R"({"version":1,"shimPort":15002,"ports":[443]})"), 1) << LastError();
  EXPECT_EQ(nlohmann::json::parse(*Recv(tunnel_.messages))["config"]["shimPort"], 15002);
  EXPECT_FALSE(tunnel_.started.TryRecv().has_value());
  EXPECT_EQ(*Recv(dns_.events), "stop");  // dnsProxy absent turns the DNS proxy off
  EXPECT_EQ(c.ProxyDisconnects(), 0);
}

// A DNS proxy whose start failed is saved as enabled but does not run: the next configure
// that asks for it saves it again, so the start is tried again, instead of taking the saved
// setting for the running proxy.
TEST_F(ControlTest, AFailedDNSProxyStartIsTriedAgainByTheNextConfigure) {
  Control& c = Make();
  ASSERT_EQ(c.Activate(), 1);
  dns_.failing_starts = 1;
  ASSERT_EQ(c.Configure(kConfig), 1) << LastError();
  EXPECT_EQ(*Recv(dns_.events), "start");
  ASSERT_TRUE(Eventually([&] {
    for (auto m = logs_.TryRecv(); m; m = logs_.TryRecv()) {
      if (m->starts_with("dns proxy saveToPreferences: returned error ")) return true;
    }
    return false;
  })) << "the failed start was not reported";
  ASSERT_EQ(c.Configure(kConfig), 1) << LastError();
  EXPECT_EQ(*Recv(dns_.events), "start");
  ASSERT_TRUE(Eventually([&] {
    for (auto m = logs_.TryRecv(); m; m = logs_.TryRecv()) {
      if (*m == "dns proxy enabled=true") return true;
    }
    return false;
  }));
  // Running now: a third configure saves nothing.
  ASSERT_EQ(c.Configure(kConfig), 1) << LastError();
  EXPECT_FALSE(dns_.events.TryRecv().has_value());
}

// The library's own log goes to the journal as well as to its file, as the extension's does.
TEST(ControlLog, LinesGoToTheJournalAndTheFile) {
  const auto home = std::filesystem::temp_directory_path() / ("cvcontrol-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  const xdg::BaseDirs saved = xdg::Bases();
  xdg::BaseDirs moved = saved;
  moved.data_home = home.string();
  xdg::SetBaseDirsForTesting(moved);
  std::vector<unifiedlog::Record> records;
  std::mutex mu;
  unifiedlog::SetSinkForTesting([&](const unifiedlog::Record& r) {
    std::lock_guard lock(mu);
    records.push_back(r);
  });
  auto log = FileLog();
  log(LogLevel::kError, "dns proxy saveToPreferences: returned error x");
  log(LogLevel::kNotice, "dns proxy enabled=true");
  unifiedlog::SetSinkForTesting(nullptr);
  xdg::SetBaseDirsForTesting(saved);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].subsystem, "corvane.proxy");
  EXPECT_EQ(records[0].category, "control");
  EXPECT_EQ(records[0].level, unifiedlog::Level::kError);
  EXPECT_EQ(records[1].message, "dns proxy enabled=true");
  auto text = base::ReadFileNoFollow((home / "corvane" / "corvane.dylib.log").string());
  log = nullptr;
  std::filesystem::remove_all(home);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_NE(text->find("ERR dns proxy saveToPreferences: returned error x category=control"), std::string::npos) << *text;
}

TEST_F(ControlTest, RejectedDocumentsLeaveTheirText) {
  Control& c = Make();
  struct Case {
    const char* json;
    std::string text;
  };
  // Nested far deeper than any document: copying or writing one out recurses per level.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep_member = R"({"version":2,"shimPort":1,"ports":[443],"future":)" + deep + "}";
  const std::string deep_version = R"({"version":)" + deep + R"(,"shimPort":1})";
  for (const auto& k : std::vector<Case>{
           {nullptr, "configure: the configuration supplied by the agent could not be decoded"},
           {R"({"version":5,"shimPort":1,"ports":[443]})", "configure: unsupported extension config version 5, expected 2"},
           {R"({"version":3})", "configure: unsupported extension config version 3, expected 2"},
           {R"({"version":-1,"shimPort":1})", "configure: unsupported extension config version -1, expected 2"},
           {R"({"shimPort":1,"ports":[443]})", "configure: missing member \"version\""},
           {R"({"version":2,"shimPort":70000,"ports":[443]})",
            "configure: member \"shimPort\" holds 70000, which does not fit an unsigned 16-bit integer"},
           {R"({"version":2,"shimPort":1,"ports":["80"]})",
            "configure: member \"ports\" is a text, not an unsigned 16-bit integer"},
           {R"({"version":2,"shimPort":1,"ports":[443],"blockQUIC":1})",
            "configure: member \"blockQUIC\" is a number, not a Boolean"},
           {"[1]", "configure: the configuration is a list, not an object"},
           {"{", "configure: the data is not valid JSON"},
           {deep_member.c_str(), "configure: the configuration nests deeper than 64 levels"},
           {deep_version.c_str(), "configure: the configuration nests deeper than 64 levels"},
       }) {
    EXPECT_EQ(c.Configure(k.json), 0);
    EXPECT_EQ(LastError(), k.text);
  }
  EXPECT_FALSE(tunnel_.started.TryRecv().has_value()) << "a rejected document reached the system";

  // A text handed out stays readable after later calls, for 64 replacements.
  ASSERT_EQ(c.Configure(nullptr), 0);
  const char* kept = c.LastError();
  const std::string kept_text = kept;
  EXPECT_EQ(c.Activate(), 1);
  EXPECT_EQ(c.LastError(), nullptr);
  EXPECT_EQ(std::string(kept), kept_text);
  for (int i = 0; i < 62; ++i) ASSERT_EQ(c.Configure("{}"), 0);
  EXPECT_EQ(std::string(kept), kept_text);
}

TEST_F(ControlTest, ATeardownDocumentStopsAndStopNeedsNothingSaved) {
  Control& c = Make();
  EXPECT_EQ(c.Stop(), 1) << LastError();  // nothing was ever saved
  ASSERT_EQ(c.Activate(), 1);
  ASSERT_EQ(c.Configure(kConfig), 1) << LastError();
  EXPECT_EQ(*Recv(dns_.events), "start");
  ASSERT_EQ(c.Configure(R"({"version":2,"shimPort":0,"ports":null})"), 1) << LastError();
  EXPECT_EQ(*Recv(tunnel_.stopped), netext::kStopReasonUserInitiated);
  EXPECT_EQ(*Recv(dns_.events), "stop");
  EXPECT_EQ(broker_->State().status, netext::TunnelStatus::kDisconnected);
  EXPECT_EQ(c.Status(), 3);
  EXPECT_EQ(c.ProxyDisconnects(), 0) << "our own stop counted as a disconnect";
  // The saved configuration no longer starts on demand.
  broker_.reset();
  StartBroker();
  EXPECT_EQ(broker_->State().status, netext::TunnelStatus::kDisconnected);
}

TEST_F(ControlTest, ProviderAndTunnelFailuresReachTheLastError) {
  Control& c = Make(Timeouts{.call = 5000ms, .wait_budget = 300ms, .managed_stop = 100ms});
  tunnel_.SetStart(FakeTunnelProvider::Start::kFail);
  EXPECT_EQ(c.Configure(kConfig), 0);
  EXPECT_EQ(LastError(), "configure: session reached status 1 instead of [3]");

  tunnel_.SetStart(FakeTunnelProvider::Start::kNever);
  EXPECT_EQ(c.Configure(kConfig), 0);
  EXPECT_EQ(LastError(), "configure: waiting for the session to reach status [3] did not complete within the timeout");
  tunnel_.ReleaseStart();
  ASSERT_TRUE(Eventually([&] { return broker_->State().status == netext::TunnelStatus::kConnected; }));

  tunnel_.SetReply(R"({"ok":false})");
  EXPECT_EQ(c.Configure(kConfig), 0);
  EXPECT_EQ(LastError(), "configure: configure failed");
  tunnel_.SetReply(R"({"ok":false,"detail":"22 ports exceeds the network rule budget"})");
  EXPECT_EQ(c.Configure(kConfig), 0);
  EXPECT_EQ(LastError(), "configure: 22 ports exceeds the network rule budget");
  tunnel_.SetReply("<none>");
  EXPECT_EQ(c.Configure(kConfig), 0);
  EXPECT_EQ(LastError(), "configure: the extension is not running");
  EXPECT_FALSE(dns_.events.TryRecv().has_value()) << "a failed configure changed the DNS proxy";
}

TEST_F(ControlTest, ADroppedExtensionCountsOnce) {
  Control& c = Make();
  ASSERT_EQ(c.Activate(), 1);
  ASSERT_EQ(c.Configure(kConfig), 1) << LastError();
  broker_.reset();  // the extension's service goes away
  EXPECT_TRUE(Eventually([&] { return c.ProxyDisconnects() == 1; }));
  StartBroker();  // and comes back, starting the tunnel on demand
  EXPECT_TRUE(Eventually([&] { return c.Status() == 4; }));
  EXPECT_EQ(c.ProxyDisconnects(), 1);
  // A second drop counts again.
  broker_.reset();
  EXPECT_TRUE(Eventually([&] { return c.ProxyDisconnects() == 2; }));
}

TEST_F(ControlTest, AHeldGateTimesOutTheNextCall) {
  Control& c = Make(Timeouts{.call = 300ms, .wait_budget = 200ms, .managed_stop = 100ms});
  sysext_->hold = true;
  EXPECT_EQ(c.Activate(), 0);
  EXPECT_EQ(LastError(), "activate: activate did not complete within the timeout");
  EXPECT_EQ(c.Stop(), 0);
  EXPECT_EQ(LastError(), "stop: stop could not start: an earlier call has not answered within the timeout");
  EXPECT_EQ(c.Status(), -1);
  EXPECT_EQ(LastError(), "status: status could not start: an earlier call has not answered within the timeout");
  sysext_->release.TrySend(1);  // the activation answers at last and frees the gate
  EXPECT_TRUE(Eventually([&] { return c.Status() == 3; }));
  EXPECT_EQ(c.LastError(), nullptr);
}

TEST_F(ControlTest, ASecondCompletionDoesNotFreeTheGateTwice) {
  Control& c = Make(Timeouts{.call = 300ms, .wait_budget = 200ms, .managed_stop = 100ms});
  EXPECT_EQ(c.RunGated("configure",
                       [](Control::Completion finish) {
                         finish(std::nullopt);
                         finish(base::MakeError("late"));
                       }),
            1);
  EXPECT_TRUE(Recv(logs_).has_value());
  // One sequence holds the gate; had the second completion freed it again, the next call
  // would get in.
  Control::Completion held;
  EXPECT_EQ(c.RunGated("stop", [&](Control::Completion finish) { held = finish; }), 0);
  EXPECT_EQ(c.RunGated("status", [](Control::Completion finish) { finish(std::nullopt); }), 0);
  EXPECT_EQ(LastError(), "status: status could not start: an earlier call has not answered within the timeout");
  held(std::nullopt);
  EXPECT_EQ(c.RunGated("status", [](Control::Completion finish) { finish(std::nullopt); }), 1);
}

// A configuration a profile manages: saves are refused, so configure and stop only talk to the
// running provider. A scripted broker plays the service.
TEST_F(ControlTest, AManagedConfigurationIsDrivenThroughTheProvider) {
  const std::string path = (dir_ / "managed.sock").string();
  auto l = base::ListenUnix(path);
  ASSERT_TRUE(l.has_value());
  std::atomic<int> status{3};
  base::Chan<std::string> seen{64};
  base::Task server = base::Task::Start([&] {
    auto conn = (*l)->Accept(base::Context::Background());
    if (!conn) return;
    int told = -1;  // the status this peer last heard of
    for (;;) {
      auto req = netext::ReadFrame(**conn);
      if (!req) return;
      if (told >= 0 && told != status.load()) {
        told = status.load();
        netext::TunnelState now{static_cast<netext::TunnelStatus>(told), 1.0};
        (void)netext::WriteFrame(**conn, {{"event", "status"}, {"params", netext::ToJSON(now)}});
      }
      const std::string method = (*req)["method"];
      if (method == "subscribe") told = status.load();
      nlohmann::json a = {{"id", (*req)["id"]}};
      netext::TunnelState st{static_cast<netext::TunnelStatus>(status.load()), 1.0};
      if (method == "save") {
        a["error"] = {{"domain", netext::kVPNErrorDomain}, {"code", netext::kVPNConfigurationDisabled},
                      {"message", "managed"}};
      } else if (method == "message") {
        const std::string data = (*req)["params"]["data"];
        seen.TrySend(data);
        auto op = nlohmann::json::parse(data)["op"];
        a["result"] = {{"reply", op == "stop" ? R"({"ok":false})" : R"({"ok":true,"steering":true})"}};
      } else if (method == "dnsLoad") {
        a["result"] = {{"configuration", nullptr}};
      } else {
        a["result"] = netext::ToJSON(st);
        a["result"]["configurations"] = nlohmann::json::array({netext::ToJSON(netext::TunnelConfiguration{})});
      }
      seen.TrySend(method);
      (void)netext::WriteFrame(**conn, a);
    }
  });
  {
    Control::Options o;
    o.client = std::make_shared<netext::Client>(path);
    o.sysext = sysext_;
    o.log = [this](LogLevel, std::string_view m) { logs_.TrySend(std::string(m)); };
    Control c(std::move(o));
    ASSERT_EQ(c.Configure(kConfig), 1) << (c.LastError() ? c.LastError() : "");
    std::vector<std::string> methods;
    while (auto m = seen.TryRecv()) methods.push_back(*m);
    // Saved nowhere, started nothing: the configure message goes to the running provider.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "start"), 0);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "load"), 0);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "message"), 1);

    EXPECT_EQ(c.Stop(), 0);
    EXPECT_STREQ(c.LastError(), "stop: stop failed");
    status = 1;  // the session is down now: nothing to stop, the provider is not asked
    while (seen.TryRecv()) {
    }
    EXPECT_EQ(c.Stop(), 1) << c.LastError();
    while (auto m = seen.TryRecv()) EXPECT_NE(*m, "message");
  }
  (*l)->Close();
  server.Join();
}

TEST_F(ControlTest, StatusFailsWhenThePropertiesCannotBeRead) {
  Control& c = Make();
  sysext_->fail_properties = true;
  EXPECT_EQ(c.Status(), -1);
  EXPECT_EQ(LastError(), "status: systemctl is not there");
  sysext_->fail_properties = false;
  EXPECT_EQ(c.Deactivate(), 1);
  EXPECT_EQ(c.Status(), 1);
}

}  // namespace
}  // namespace corvane::extensioncontrol
