#include "internal/platform/pac/pac.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/eventually.h"
#include "internal/logging/log.h"
#include "tests/fixtures/gateway/gateway.h"
#include "tests/fixtures/gnomesession/gnomesession.h"

namespace corvane::platformpac {
namespace {

namespace fs = std::filesystem;
using base::Context;

constexpr const char* kPAC = "http://127.0.0.1:8081/_pellory/proxy.pac";

using base::testing::Eventually;

// Settings that count what is done to them: the applications (turning automatic configuration
// on) and, per service, the reads that follow a write, so a test knows when an application has
// been read back. Unless they keep writes, they answer every write with success and change
// nothing, as settings without a service to store them do.
class Observed final : public proxysettings::Backend {
 public:
  Observed(std::shared_ptr<proxysettings::Backend> inner, bool keeps) : inner_(std::move(inner)), keeps_(keeps) {}
  std::string Name() const override { return inner_->Name(); }
  base::Result<std::vector<proxysettings::ServiceInfo>> ListServices(const Context& ctx) override {
    return inner_->ListServices(ctx);
  }
  base::Result<proxysettings::AutoProxy> Get(const Context& ctx, const std::string& service) override {
    auto r = inner_->Get(ctx, service);
    std::lock_guard lock(mu_);
    ++reads_;
    if (written_.erase(service) > 0) ++read_back_[service];
    return r;
  }
  base::Status SetURL(const Context& ctx, const std::string& service, const std::string& url) override {
    return keeps_ ? inner_->SetURL(ctx, service, url) : base::Ok();
  }
  base::Status SetEnabled(const Context& ctx, const std::string& service, bool on) override {
    auto r = keeps_ ? inner_->SetEnabled(ctx, service, on) : base::Ok();
    std::lock_guard lock(mu_);
    if (on) ++applications_;
    written_.insert(service);
    return r;
  }
  base::Result<std::optional<std::string>> PrimaryService(const Context& ctx) override {
    return inner_->PrimaryService(ctx);
  }
  std::chrono::milliseconds PollEvery() const override { return inner_->PollEvery(); }

  int Applications() {
    std::lock_guard lock(mu_);
    return applications_;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int ReadBack(const std::string& service) {
    std::lock_guard lock(mu_);
    return read_back_[service];
  }

 private:
  std::shared_ptr<proxysettings::Backend> inner_;
  const bool keeps_;
  std::mutex mu_;
  int applications_ = 0;
  int reads_ = 0;
  std::set<std::string> written_;
  std::map<std::string, int> read_back_;
};

class PACTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pac-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "proxy.json").string();
    Write(R"({"primary":"Wired","services":[
      {"name":"Wired","url":"","enabled":false},
      {"name":"Wi-Fi","url":"http://other.example/x.pac","enabled":true},
      {"name":"Bridge*","url":"","enabled":false,"unmanaged":true},
      {"name":"Old","url":"http://127.0.0.1:9999/_pellory/proxy.pac","enabled":true}]})");
    observed_ = std::make_shared<Observed>(proxysettings::NewFileBackend(file_), true);
    SetBackend(observed_);
    ResetTrackedForTesting();
  }
  void TearDown() override {
    SetBackend(nullptr);
    ResetTrackedForTesting();
    fs::remove_all(dir_);
  }
  void Write(const std::string& text) {
    std::ofstream(file_ + ".tmp") << text;
    fs::rename(file_ + ".tmp", file_);
  }
  nlohmann::json Service(const std::string& name) {
    std::ifstream in(file_);
    auto doc = nlohmann::json::parse(in);
    for (auto& s : doc["services"]) {
      if (s["name"] == name) return s;
    }
    return nullptr;
  }
  // An outside change of Wired, and the watch's answer to it: once it has been put back and
  // read back, the watch has finished with it.
  void ChangeAndAwaitPutBack(int i) {
    const int before = observed_->ReadBack("Wired");
    ForeignChange("Wired");
    ASSERT_TRUE(Eventually([&] { return observed_->ReadBack("Wired") > before; })) << "change " << i << " was not put back";
    ASSERT_EQ(Service("Wired")["enabled"], true) << "change " << i << " was not put back";
  }
  // An outside program turning the setting off on a service.
  void ForeignChange(const std::string& name) {
    std::ifstream in(file_);
    auto doc = nlohmann::json::parse(in);
    in.close();
    for (auto& s : doc["services"]) {
      if (s["name"] == name) s["enabled"] = false;
    }
    Write(doc.dump());
  }

  fs::path dir_;
  std::string file_;
  std::shared_ptr<Observed> observed_;
};

TEST_F(PACTest, AddGetRemove) {
  ASSERT_TRUE(AddPAC(Context::Background(), kPAC).has_value());
  EXPECT_EQ(Service("Wired")["url"], kPAC);
  EXPECT_EQ(Service("Wired")["enabled"], true);
  EXPECT_EQ(Service("Wi-Fi")["url"], kPAC);     // a differing PAC is replaced
  EXPECT_EQ(Service("Bridge*")["enabled"], false);  // never touched
  auto tracked = Tracked();
  EXPECT_EQ(tracked.size(), 3u);

  auto state = Get(Context::Background(), false, kPAC);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->second);
  EXPECT_EQ(state->first.size(), 3u);

  // A service switched off elsewhere shows as a conflict.
  ForeignChange("Wired");
  auto conflicted = Get(Context::Background(), false, kPAC);
  ASSERT_TRUE(conflicted.has_value());
  EXPECT_TRUE(conflicted->second);
  EXPECT_TRUE(conflicted->first[0].Conflict);
  EXPECT_TRUE(Get(Context::Background(), true, kPAC)->first.empty());  // management disabled

  // Removal turns off every daemon PAC (whatever its port) and leaves others alone.
  Write(R"({"services":[{"name":"Wired","url":"http://127.0.0.1:8081/_pellory/proxy.pac","enabled":true},
    {"name":"Mine-elsewhere","url":"http://127.0.0.1:1234/_pellory/proxy.pac","enabled":true},
    {"name":"Theirs","url":"http://corp.example/wpad.dat","enabled":true}]})");
  ASSERT_TRUE(RemovePAC(Context::Background(), true, kPAC).has_value());
  EXPECT_EQ(Service("Wired")["enabled"], true);  // disabled switch: nothing done
  ASSERT_TRUE(RemovePAC(Context::Background(), false, kPAC).has_value());
  EXPECT_EQ(Service("Wired")["enabled"], false);
  EXPECT_EQ(Service("Mine-elsewhere")["enabled"], false);
  EXPECT_EQ(Service("Theirs")["enabled"], true);
}

TEST_F(PACTest, ListingFailures) {
  Write("not json");
  auto add = AddPAC(Context::Background(), kPAC);
  ASSERT_FALSE(add.has_value());
  EXPECT_TRUE(add.error().Message().starts_with("unable to get services: ")) << add.error().Message();
  EXPECT_TRUE(RemovePAC(Context::Background(), false, kPAC).error().Message().starts_with("unable to retrieve services: "));
  EXPECT_TRUE(Get(Context::Background(), false, kPAC).error().Message().starts_with("unable to retrieve pac services: "));
}

TEST_F(PACTest, WatchPutsTheSettingBackAndGivesUpOnAConflict) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  ASSERT_TRUE(AddPAC(ctx, kPAC).has_value());
  auto monitor = RunMonitor(ctx, &clock);
  base::CancelOnExit guard(cancel);  // before the monitor waits for its end
  // The watch starts once something is tracked; give it a moment to install its watch.
  ASSERT_TRUE(clock.AwaitPending(1));  // the 45 s window's ticker
  // An outside change of the primary service is put back.
  for (int i = 0; i < 29; ++i) ChangeAndAwaitPutBack(i);
  // The 30th within the window ends the watch with the conflict.
  ForeignChange("Wired");
  auto result = WaitForGroup(monitor)->Recv(Context::Background());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(base::Is(**result, ErrConflict()));
  EXPECT_EQ((*result)->Message(), "unable to set proxy config stably (potential conflict with another application)");
  cancel();
}

TEST_F(PACTest, WindowResetsTheCountAndCancelEndsQuietly) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  ASSERT_TRUE(AddPAC(ctx, kPAC).has_value());
  auto monitor = RunMonitor(ctx, &clock);
  base::CancelOnExit guard(cancel);  // before the monitor waits for its end
  ASSERT_TRUE(clock.AwaitPending(1));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) ChangeAndAwaitPutBack(i);
    clock.Advance(std::chrono::seconds(45));  // a new window: 40 changes in all, no conflict
  }
  cancel();
  auto result = WaitForGroup(monitor)->Recv(Context::Background());
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

// A machine with no proxy settings to manage (none chosen, or none found) is not an error: the
// PAC is still served, and its state reads as not managed.
TEST_F(PACTest, NoSettingsAreNotManaged) {
  const std::vector<proxysettings::Source> sources = {
      nullptr,
      [](const Context&) -> base::Result<std::shared_ptr<proxysettings::Backend>> {
        return base::Fail(base::Errorf("{} (nobody at the console)", proxysettings::ErrNoSettings()));
      },
  };
  for (const auto& source : sources) {
    SetSource(source);
    ASSERT_TRUE(AddPAC(Context::Background(), kPAC).has_value());
    auto state = Get(Context::Background(), false, kPAC);
    ASSERT_FALSE(state.has_value());
    EXPECT_TRUE(base::Is(state.error(), ErrNotManaged())) << state.error().Message();
    EXPECT_TRUE(RemovePAC(Context::Background(), false, kPAC).has_value());
  }
  // The watch waits for settings to appear instead of failing.
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  ASSERT_TRUE(AddPAC(ctx, kPAC).has_value());
  auto monitor = RunMonitor(ctx, &clock);
  base::CancelOnExit guard(cancel);  // before the monitor waits for its end
  ASSERT_TRUE(clock.AwaitPending(1));
  cancel();
  auto result = WaitForGroup(monitor)->Recv(Context::Background());
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value()) << (*result)->Message();
}

// Settings that answer every write with success and keep none: the application is a failure
// with its cause, never "applied", and the watch neither takes it for another program's change
// nor writes again and again; it tries again at a calm pace.
TEST_F(PACTest, AWriteThatIsNotKeptFailsWithoutAStorm) {
  auto forgetful = std::make_shared<Observed>(proxysettings::NewFileBackend(file_), false);
  SetBackend(forgetful);
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  ASSERT_TRUE(AddPAC(ctx, kPAC).has_value());
  const int tried = forgetful->Applications();
  EXPECT_EQ(tried, 3) << "Wired, Wi-Fi and Old";
  EXPECT_TRUE(Tracked().empty()) << "nothing holds the PAC";
  auto state = Get(ctx, false, kPAC);
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(base::Is(state.error(), proxysettings::ErrNotKept())) << state.error().Message();
  EXPECT_FALSE(base::Is(state.error(), ErrConflict()));
  EXPECT_NE(state.error().Message().find("it reads back no URL with automatic configuration off"), std::string::npos)
      << state.error().Message();

  auto monitor = RunMonitor(ctx, &clock);
  base::CancelOnExit guard(cancel);  // before the monitor waits for its end
  ASSERT_TRUE(clock.AwaitPending(1));
  const int reads = forgetful->Reads();
  ASSERT_TRUE(Eventually([&] { return forgetful->Reads() >= reads + 40; })) << "the watch reads the settings";
  EXPECT_EQ(forgetful->Applications(), tried) << "no write while nothing changed";
  EXPECT_FALSE(WaitForGroup(monitor)->TryRecv().has_value()) << "the watch goes on";
  clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(Eventually([&] { return forgetful->Applications() == 2 * tried; })) << "tried again after a while";
  cancel();
  auto result = WaitForGroup(monitor)->Recv(Context::Background());
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value()) << (*result)->Message();
}

// The PAC follows the user at the console, in their own desktop settings: real session buses
// and settings services of two throwaway users; only who is at the console is made up.
class ConsolePACTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_GNOME_SESSIONS();
    root_ = fmt::format("/tmp/cvpac-run-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    SetSource(proxysettings::NewConsoleSource({.console = console_, .runtime_root = root_, .networkmanager = false}));
    ResetTrackedForTesting();
  }
  void TearDown() override {
    SetSource(nullptr);
    ResetTrackedForTesting();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  static bool Holds(const testing::GnomeSession& s) {
    return s.Get("mode") == "'auto'" && s.Get("autoconfig-url") == fmt::format("'{}'", kPAC);
  }

  std::string root_;
  std::shared_ptr<consoleuser::Fake> console_ = std::make_shared<consoleuser::Fake>();
};

TEST_F(ConsolePACTest, FollowsTheConsoleUser) {
  auto alice = testing::GnomeSession::Start(root_);
  ASSERT_TRUE(alice.has_value()) << alice.error().Message();
  auto bob = testing::GnomeSession::Start(root_);
  ASSERT_TRUE(bob.has_value()) << bob.error().Message();
  auto [ctx, cancel] = base::WithCancel(Context::Background());

  // At boot nobody is at the console: nothing to set, and nothing fails.
  ASSERT_TRUE(AddPAC(ctx, kPAC).has_value());
  auto monitor = RunMonitor(ctx);
  base::CancelOnExit guard(cancel);  // before the monitor waits for its end

  console_->Set((*alice)->Uid());
  ASSERT_TRUE(Eventually([&] { return Holds(**alice); }, std::chrono::seconds(90))) << (*alice)->Get("mode");
  auto state = Get(ctx, false, kPAC);
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_FALSE(state->second);

  // Another user comes to the console: the PAC moves to their settings.
  console_->Set((*bob)->Uid());
  ASSERT_TRUE(Eventually([&] { return Holds(**bob); }, std::chrono::seconds(90))) << (*bob)->Get("mode");
  EXPECT_EQ((*alice)->Get("mode"), "'none'") << "taken from the session no longer in front";

  // A change in the desktop's settings is put back.
  ASSERT_TRUE((*bob)->Set("mode", "none"));
  ASSERT_TRUE(Eventually([&] { return Holds(**bob); }, std::chrono::seconds(90)));

  // The user logs out: nothing is in front any more.
  (*bob)->EndBus();
  console_->Set(std::nullopt);
  ASSERT_TRUE(Eventually([&] { return Tracked().empty(); }, std::chrono::seconds(90)));
  auto gone = Get(ctx, false, kPAC);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrNotManaged()));
  cancel();
  auto result = WaitForGroup(monitor)->Recv(Context::Background());
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

// A session whose bus has no settings service behind it takes gsettings' writes with success
// and keeps nothing: the application fails, with the value read back as the cause.
TEST_F(ConsolePACTest, AWriteWithoutASettingsServiceFails) {
  auto carol = testing::GnomeSession::Start(root_, false);
  ASSERT_TRUE(carol.has_value()) << carol.error().Message();
  console_->Set((*carol)->Uid());
  ASSERT_TRUE(AddPAC(Context::Background(), kPAC).has_value());
  EXPECT_EQ((*carol)->Get("mode"), "'none'");
  EXPECT_TRUE(Tracked().empty());
  auto state = Get(Context::Background(), false, kPAC);
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(base::Is(state.error(), proxysettings::ErrNotKept())) << state.error().Message();
  EXPECT_NE(state.error().Message().find("unable to configure PAC for GNOME"), std::string::npos)
      << state.error().Message();
}

TEST_F(PACTest, SavePAC) {
  auto gw = testgateway::Gateway::Start(testgateway::Options{.tls = false});
  ASSERT_TRUE(gw.has_value());
  (*gw)->Handle("GET", "/_pellory/proxy.pac", [](const testgateway::Request&) {
    return testgateway::Response{.status = 200, .body = "function FindProxyForURL(url, host) { return \"DIRECT\"; }"};
  });
  std::string path = (dir_ / "saved.pac").string();
  ASSERT_TRUE(SavePAC(Context::Background(), (*gw)->URL() + "/_pellory/proxy.pac", path).has_value());
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  EXPECT_NE(ss.str().find("FindProxyForURL"), std::string::npos);
  // A link planted at the path is not followed.
  fs::path target = dir_ / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_ / "link.pac");
  EXPECT_FALSE(SavePAC(Context::Background(), (*gw)->URL() + "/_pellory/proxy.pac", (dir_ / "link.pac").string()).has_value());
  std::stringstream kept;
  kept << std::ifstream(target).rdbuf();
  EXPECT_EQ(kept.str(), "keep");
  // A failed fetch creates no file.
  EXPECT_FALSE(SavePAC(Context::Background(), "http://127.0.0.1:1/x.pac", (dir_ / "none.pac").string()).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "none.pac"));
}

}  // namespace
}  // namespace corvane::platformpac
