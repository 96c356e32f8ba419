#include "platform/proxysettings/proxysettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/fixtures/gnomesession/gnomesession.h"

namespace corvane::proxysettings {
namespace {

using base::Context;

// Answers commands from a table and records what was run.
class Recorder {
 public:
  std::map<std::string, std::string> answers;
  std::vector<std::string> ran;
  CommandRunner Runner() {
    return [this](const Context&, const std::vector<std::string>& argv) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      ran.push_back(line);
      auto it = answers.find(line);
      if (it == answers.end()) return CommandResult{.output = "", .ok = true};
      return CommandResult{.output = it->second, .ok = true};
    };
  }
};

TEST(NetworkManager, ReadsAndChangesActiveConnections) {
  Recorder r;
  r.answers["nmcli -t -f NAME,DEVICE,TYPE connection show --active"] =
      "Wired connection 1:enp0s3:802-3-ethernet\nlo:lo:loopback\nvirbr0:virbr0:bridge\nOffice\\: VPN:tun0:vpn\n";
  r.answers["nmcli -t -g proxy.method,proxy.pac-url connection show id Wired connection 1"] =
      "auto\nhttp://127.0.0.1:8081/_pellory/proxy.pac\n";
  SetCommandRunnerForTesting(r.Runner());
  auto nm = NewNetworkManagerBackend();
  auto services = nm->ListServices(Context::Background());
  ASSERT_TRUE(services.has_value());
  ASSERT_EQ(services->size(), 4u);
  EXPECT_EQ((*services)[0].name, "Wired connection 1");
  EXPECT_FALSE((*services)[0].unmanaged);
  EXPECT_TRUE((*services)[1].unmanaged);
  EXPECT_TRUE((*services)[2].unmanaged);
  EXPECT_EQ((*services)[3].name, "Office: VPN");
  auto p = nm->Get(Context::Background(), "Wired connection 1");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->enabled);
  EXPECT_EQ(p->url, "http://127.0.0.1:8081/_pellory/proxy.pac");
  EXPECT_EQ(**nm->PrimaryService(Context::Background()), "Wired connection 1");
  // A change is made to the profile and taken by its device in place: the connection is never
  // taken down and up again, which would drop the user's open connections.
  r.answers["nmcli -t -g GENERAL.DEVICES connection show id Wired connection 1"] = "enp0s3\n";
  r.ran.clear();
  ASSERT_TRUE(nm->SetEnabled(Context::Background(), "Wired connection 1", false).has_value());
  ASSERT_TRUE(nm->SetPAC(Context::Background(), "Wired connection 1", "http://127.0.0.1:8081/_pellory/proxy.pac"));
  // The name travels as one argument after "id": it cannot be taken for an option.
  EXPECT_EQ(r.ran, (std::vector<std::string>{
                       "nmcli connection modify id Wired connection 1 proxy.method none",
                       "nmcli -t -g GENERAL.DEVICES connection show id Wired connection 1",
                       "nmcli device reapply enp0s3",
                       "nmcli connection modify id Wired connection 1 proxy.method auto proxy.pac-url "
                       "http://127.0.0.1:8081/_pellory/proxy.pac",
                       "nmcli -t -g GENERAL.DEVICES connection show id Wired connection 1",
                       "nmcli device reapply enp0s3",
                   }));
  SetCommandRunnerForTesting(nullptr);
}

TEST(Gnome, ModeAndURL) {
  Recorder r;
  r.answers["gsettings get org.gnome.system.proxy mode"] = "'auto'\n";
  r.answers["gsettings get org.gnome.system.proxy autoconfig-url"] = "'http://127.0.0.1:8081/_pellory/proxy.pac'\n";
  SetCommandRunnerForTesting(r.Runner());
  auto g = NewGnomeBackend({});
  auto p = g->Get(Context::Background(), "GNOME");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->enabled);
  EXPECT_EQ(p->url, "http://127.0.0.1:8081/_pellory/proxy.pac");
  ASSERT_TRUE(g->SetURL(Context::Background(), "GNOME", "http://x/_pellory/proxy.pac").has_value());
  EXPECT_EQ(r.ran.back(), "gsettings set org.gnome.system.proxy autoconfig-url http://x/_pellory/proxy.pac");
  // As root the commands run in the console user's session: as that user, through their bus.
  auto as_user = NewGnomeBackend(GnomeOptions{.run_as_user = "alice", .run_as_uid = 1000});
  ASSERT_TRUE(as_user->SetEnabled(Context::Background(), "GNOME", false).has_value());
  EXPECT_EQ(r.ran.back(),
            "runuser -u alice -- env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus "
            "XDG_RUNTIME_DIR=/run/user/1000 gsettings set org.gnome.system.proxy mode none");
  // gsettings exits with success when its write was lost; what it printed is the cause.
  r.answers["gsettings set org.gnome.system.proxy mode auto"] =
      "(process:4242): dconf-WARNING **: failed to commit changes to dconf: Cannot autolaunch D-Bus without X11 $DISPLAY\n";
  auto lost = g->SetEnabled(Context::Background(), "GNOME", true);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(base::Is(lost.error(), ErrNotKept()));
  EXPECT_NE(lost.error().Message().find("Cannot autolaunch D-Bus"), std::string::npos) << lost.error().Message();
  SetCommandRunnerForTesting(nullptr);
}

// A settings file whose members have unexpected types is refused by every call, and a change
// leaves it as it was, instead of the JSON library's exception ending the process.
TEST(File, MembersOfTheWrongTypeAreRefused) {
  const std::string path = ::testing::TempDir() + "proxysettings-" + std::to_string(::getpid()) + ".json";
  const std::vector<std::string> files = {
      R"({"services":[{"name":5,"url":"http://pac","enabled":true}]})",
      R"({"services":[{"name":"eth0","url":["http://pac"],"enabled":true}]})",
      R"({"services":[{"name":"eth0","url":"http://pac","enabled":"yes"}]})",
      R"({"services":[{"name":"eth0","unmanaged":1}]})",
      R"({"services":[{"name":"eth0"},{"name":null}]})",
  };
  const auto ctx = Context::Background();
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
    auto b = NewFileBackend(path);
    EXPECT_FALSE(b->ListServices(ctx).has_value());
    EXPECT_FALSE(b->Get(ctx, "eth0").has_value());
    EXPECT_FALSE(b->SetURL(ctx, "eth0", "http://other").has_value());
    EXPECT_FALSE(b->SetEnabled(ctx, "eth0", false).has_value());
    EXPECT_EQ(*base::ReadFileNoFollow(path, 1 << 20), text);
  }
  // The same shapes with the expected types are read and changed.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"services":[{"name":"eth0","url":"http://pac","enabled":true}]})", 0600));
  auto b = NewFileBackend(path);
  ASSERT_TRUE(b->SetEnabled(ctx, "eth0", false));
  auto got = b->Get(ctx, "eth0");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->url, "http://pac");
  EXPECT_FALSE(got->enabled);
  ::unlink(path.c_str());
}

// The console user's own GNOME settings, through a real session bus and settings service.
class ConsoleSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_GNOME_SESSIONS();
    root_ = fmt::format("/tmp/cvpx-run-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  Source MakeSource() {
    return NewConsoleSource({.console = console_, .runtime_root = root_, .networkmanager = false});
  }

  std::string root_;
  std::shared_ptr<consoleuser::Fake> console_ = std::make_shared<consoleuser::Fake>();
  const Context ctx_ = Context::Background();
};

constexpr const char* kPAC = "http://127.0.0.1:8081/_pellory/proxy.pac";

TEST_F(ConsoleSettings, WrittenAsTheConsoleUserInTheirSession) {
  auto alice = testing::GnomeSession::Start(root_);
  ASSERT_TRUE(alice.has_value()) << alice.error().Message();
  auto source = MakeSource();

  auto nobody = source(ctx_);
  ASSERT_FALSE(nobody.has_value()) << "nobody at the console: no settings";
  EXPECT_TRUE(base::Is(nobody.error(), ErrNoSettings()));

  console_->Set((*alice)->Uid());
  auto found = source(ctx_);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  auto& settings = **found;
  EXPECT_EQ(settings.Name(), "gnome (user " + (*alice)->User() + ")");
  ASSERT_TRUE(settings.SetPAC(ctx_, "GNOME", kPAC));
  // The user sees it in their own session ...
  EXPECT_EQ((*alice)->Get("mode"), "'auto'");
  EXPECT_EQ((*alice)->Get("autoconfig-url"), fmt::format("'{}'", kPAC));
  // ... written by their settings service into their own database, not by root.
  struct stat st{};
  ASSERT_EQ(::stat(((*alice)->Home() + "/.config/dconf/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, (*alice)->Uid());
  // A change the user makes reads back.
  ASSERT_TRUE((*alice)->Set("mode", "none"));
  auto got = settings.Get(ctx_, "GNOME");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->url, kPAC);

  // At logout the bus goes, and with it the settings in front.
  (*alice)->EndBus();
  auto gone = source(ctx_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrNoSettings()));
}

}  // namespace
}  // namespace corvane::proxysettings
