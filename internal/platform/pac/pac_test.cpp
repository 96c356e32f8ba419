#include "internal/platform/pac/pac.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/logging/log.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::platformpac {
namespace {

namespace fs = std::filesystem;
using base::Context;

constexpr const char* kPAC = "http://127.0.0.1:8081/_pellory/proxy.pac";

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
    SetBackend(proxysettings::NewFileBackend(file_));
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
  SetBackend(nullptr);
  EXPECT_FALSE(AddPAC(Context::Background(), kPAC).has_value());
}

TEST_F(PACTest, WatchPutsTheSettingBackAndGivesUpOnAConflict) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  ASSERT_TRUE(AddPAC(ctx, kPAC).has_value());
  auto monitor = RunMonitor(ctx, &clock);
  // The watch starts once something is tracked; give it a moment to install its watch.
  ASSERT_TRUE(clock.AwaitPending(1));  // the 45 s window's ticker
  // An outside change of the primary service is put back.
  for (int i = 0; i < 29; ++i) {
    ForeignChange("Wired");
    for (int tries = 0; tries < 2000 && Service("Wired")["enabled"] != true; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(Service("Wired")["enabled"], true) << "change " << i << " was not put back";
  }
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
  ASSERT_TRUE(clock.AwaitPending(1));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      ForeignChange("Wired");
      for (int tries = 0; tries < 2000 && Service("Wired")["enabled"] != true; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    clock.Advance(std::chrono::seconds(45));  // a new window: 40 changes in all, no conflict
  }
  cancel();
  auto result = WaitForGroup(monitor)->Recv(Context::Background());
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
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
