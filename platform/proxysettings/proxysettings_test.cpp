#include "platform/proxysettings/proxysettings.h"

#include <map>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane::proxysettings
