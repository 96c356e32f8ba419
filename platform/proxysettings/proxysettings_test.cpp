#include "platform/proxysettings/proxysettings.h"

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "base/file.h"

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
  ASSERT_TRUE(nm->SetEnabled(Context::Background(), "Wired connection 1", false).has_value());
  // The name travels as one argument after "id": it cannot be taken for an option.
  EXPECT_EQ(r.ran[r.ran.size() - 2], "nmcli connection modify id Wired connection 1 proxy.method none");
  EXPECT_EQ(r.ran.back(), "nmcli connection up id Wired connection 1");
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
  // As root the commands run in the console user's session.
  auto as_user = NewGnomeBackend(GnomeOptions{.run_as_user = "alice", .run_as_uid = 1000});
  ASSERT_TRUE(as_user->SetEnabled(Context::Background(), "GNOME", false).has_value());
  EXPECT_EQ(r.ran.back(),
            "runuser -u alice -- env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus gsettings set "
            "org.gnome.system.proxy mode none");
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

}  // namespace
}  // namespace corvane::proxysettings
