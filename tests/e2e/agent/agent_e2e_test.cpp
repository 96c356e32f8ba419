// The whole agent on a machine of its own (sandbox.sh): the daemon and the helper started by
// their units, the network extension with its kernel rules, the menu-bar client without a
// desktop, against the local test gateway on the machine's loopback. curl's flows are steered
// by the kernel rules, not by a proxy setting: a managed host is carried through the tunnel,
// an unmanaged one goes direct, a denied one is refused. Stopping the daemon takes the rules
// away, and starting it again brings them back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/testing/childprocess.h"
#include "base/testing/netns.h"
#include "tests/fixtures/gateway/gateway.h"
#include "tests/fixtures/tunnelgw/gateway.h"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ChildProcess;

// Empty while the file is not there yet.
std::string ReadFile(const fs::path& p) { return base::ReadFileFollowing(p.string()).value_or(""); }

// The sandbox machine, made and removed with sandbox.sh.
class Machine {
 public:
  // Null with the reason in *why; *skip tells whether this machine cannot run the test at all
  // (not root, programs or tools missing) rather than the sandbox failing.
  static std::unique_ptr<Machine> Make(std::string* why, bool* skip) {
    *skip = true;
    if (::geteuid() != 0) {
      *why = "needs root (network and mount namespaces, nftables)";
      return nullptr;
    }
    const char* bin = std::getenv("CORVANE_BINARY_DIR");
    const char* src = std::getenv("CORVANE_SOURCE_DIR");
    if (bin == nullptr || src == nullptr || !fs::exists(fs::path(bin) / "daemon" / "corvaned")) {
      *why = "needs the built programs (CORVANE_BINARY_DIR, CORVANE_SOURCE_DIR)";
      return nullptr;
    }
    for (const char* tool : {"/usr/bin/curl", "/usr/sbin/nft", "/usr/bin/nsenter", "/usr/sbin/update-ca-certificates"}) {
      if (!fs::exists(tool)) {
        *why = std::string("needs ") + tool;
        return nullptr;
      }
    }
    *skip = false;
    auto m = std::unique_ptr<Machine>(new Machine());
    m->here_ = fs::path(src) / "tests" / "e2e" / "agent";
    m->dir_ = fs::temp_directory_path() / ("corvane-agent-e2e-" + std::to_string(::getpid()));
    // A folder of an earlier run with this process id is taken down first; nothing here throws.
    std::error_code ec;
    if (fs::exists(m->dir_ / "machine" / "tag", ec)) {
      base::testing::RunTool({(m->here_ / "sandbox.sh").string(), "down", (m->dir_ / "machine").string()});
    }
    fs::remove_all(m->dir_, ec);
    if (!fs::create_directories(m->dir_ / "files", ec) || ec) {
      *why = "the test folder could not be made: " + (ec ? ec.message() : m->dir_.string());
      return nullptr;
    }
    std::string out;
    if (!base::testing::RunTool({(m->here_ / "sandbox.sh").string(), "up", (m->dir_ / "machine").string(), bin}, &out)) {
      *why = "the sandbox could not be made: " + out;
      m->up_ = true;  // what the failed start made is taken down all the same
      m->Down();
      return nullptr;
    }
    m->up_ = true;
    m->netns_ = "cvm" + ReadFile(m->dir_ / "machine" / "tag");
    while (!m->netns_.empty() && m->netns_.back() == '\n') m->netns_.pop_back();
    return m;
  }
  ~Machine() { Down(); }

  // argv run on the machine, or in its internet.
  std::vector<std::string> On(std::vector<std::string> argv) const { return Wrap("machine", std::move(argv)); }
  std::vector<std::string> OnInternet(std::vector<std::string> argv) const { return Wrap("internet", std::move(argv)); }
  // Runs argv on the machine to its end: its output, or "failed: <output>".
  std::string Run(std::vector<std::string> argv) const {
    std::string out;
    bool ok = base::testing::RunTool(On(std::move(argv)), &out);
    return ok ? out : "failed: " + out;
  }
  const std::string& NetNs() const { return netns_; }
  const fs::path& Dir() const { return dir_; }
  const fs::path& Here() const { return here_; }
  // What the machine wrote into one of its overlaid system folders.
  fs::path Written(const std::string& folder) const { return dir_ / "machine" / "layers" / folder / "upper"; }

  // Copies a file of ours onto the machine.
  bool Install(const fs::path& from, const std::string& to, const std::string& mode) const {
    return Run({"install", "-D", "-m", mode, from.string(), to}).rfind("failed", 0) != 0;
  }

 private:
  Machine() = default;
  std::vector<std::string> Wrap(const char* where, std::vector<std::string> argv) const {
    std::vector<std::string> out = {(here_ / "sandbox.sh").string(), where, (dir_ / "machine").string()};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  void Down() {
    if (up_) base::testing::RunTool({(here_ / "sandbox.sh").string(), "down", (dir_ / "machine").string()});
    up_ = false;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path here_, dir_;
  std::string netns_;
  bool up_ = false;
};

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool skip = false;
    machine_ = Machine::Make(&why, &skip);
    if (!machine_ && skip) GTEST_SKIP() << "the whole-agent test " << why;
    ASSERT_NE(machine_, nullptr) << why;

    // The gateway on the machine's loopback, where the daemon finds it; its sockets stay there.
    ASSERT_TRUE(base::testing::RunInNetworkNamespace(machine_->NetNs(), [&] {
      testgateway::Options o;
      o.listen = "127.0.0.1:8443";
      o.dir = (machine_->Here() / "gateway").string();
      o.tunnel = true;
      o.connect_proxy = true;
      o.hosts = {{"chat.ai.test", "127.0.0.1"}, {"denied.ai.test", "127.0.0.1"}};
      auto g = testgateway::Gateway::Start(o);
      ASSERT_TRUE(g.has_value()) << g.error().Message();
      gateway_ = std::move(*g);
    }));
    ASSERT_TRUE(gateway_);
    token_ = testgateway::IdentityToken(gateway_->URL(), {"@usertoken:name=demo", "@org=demo", "@source:type=HTTP"});
    gateway_->RequireToken(token_);
    gateway_->Block("denied.ai.test:80");

    // The same name answers differently on each side of the gateway.
    internet_ = ChildProcess::Start(machine_->OnInternet(
        {"/usr/bin/python3", (machine_->Here() / "origin.py").string(), "0.0.0.0", "80", "direct"}));
    ASSERT_NE(internet_->WaitForLine("serving"), "") << internet_->Output();
    behind_ = ChildProcess::Start(
        machine_->On({"/usr/bin/python3", (machine_->Here() / "origin.py").string(), "127.0.0.1", "80", "behind"}));
    ASSERT_NE(behind_->WaitForLine("serving"), "") << behind_->Output();

    // The settings: the gateway's token file and CA, which the machine trusts.
    const fs::path files = machine_->Dir() / "files";
    std::ofstream(files / "token") << token_ << "\n";
    std::ofstream(files / "ca.pem") << gateway_->CAPem();
    ASSERT_TRUE(machine_->Install(files / "token", "/etc/corvane/token", "0600"));
    ASSERT_TRUE(machine_->Install(files / "ca.pem", "/etc/corvane/gateway-ca.pem", "0644"));
    ASSERT_TRUE(machine_->Install(files / "ca.pem", "/usr/local/share/ca-certificates/corvane-test-gateway.crt", "0644"));
    ASSERT_TRUE(machine_->Install(machine_->Here() / "corvane.yaml", "/etc/xdg/corvane/corvane.yaml", "0644"));
    // An MCP server set up for an AI application, which the gateway's probes ask about.
    ASSERT_TRUE(machine_->Install(machine_->Here() / "mcp.json", "/root/.quillo/mcp.json", "0644"));
    ASSERT_EQ(machine_->Run({"update-ca-certificates"}).rfind("failed", 0), std::string::npos);

    // The client reads its commands from a pipe the test holds open.
    const std::string fifo = (files / "client.in").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    client_in_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(client_in_, 0);
    client_ = ChildProcess::Start(machine_->On({"sh", "-c", "exec /usr/lib/corvane/corvane systray <" + fifo}));
  }

  void TearDown() override {
    if (machine_) (void)machine_->Run({"systemctl", "stop", "corvaneh.service", "corvaned.service", "corvane.proxy.service"});
    client_.reset();
    if (client_in_ >= 0) ::close(client_in_);
    behind_.reset();
    internet_.reset();
    if (gateway_) gateway_->Stop();
    machine_.reset();
  }

  // curl on the machine: the body, or "failed".
  std::string Curl(const std::string& url) {
    std::string out = machine_->Run({"curl", "-sS", "--max-time", "20", url});
    return out.rfind("failed", 0) == 0 ? "failed" : out;
  }
  bool Steered() { return machine_->Run({"nft", "list", "table", "inet", "corvane"}).rfind("failed", 0) != 0; }
  // The agent reacts on its own time: waits (bounded) for the change.
  template <class F>
  bool Await(F done, std::chrono::seconds limit = 60s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return done();
  }
  std::string Logs() {
    return "\n--- daemon\n" + ReadFile(machine_->Written("var-log") / "units" / "corvaned.service.log") +
           "\n--- extension\n" + ReadFile(machine_->Written("var-log") / "units" / "corvane.proxy.service.log") +
           "\n--- client\n" + client_->Output();
  }

  // The tunnel upgrades the gateway received.
  std::vector<testgateway::Request> Upgrades() {
    std::vector<testgateway::Request> out;
    for (const auto& r : gateway_->Requests()) {
      if (r.method == "CONNECT" && !r.Header("X-Pellory-Tunnel-Protocol").empty()) out.push_back(r);
    }
    return out;
  }
  // The requests the gateway received, one line each.
  std::string Seen() {
    std::string out;
    for (const auto& r : gateway_->Requests()) {
      out += r.method + " " + r.target;
      for (const auto& [k, v] : r.headers) out += " [" + k + "]";
      out += "\n";
    }
    return out;
  }

  std::unique_ptr<Machine> machine_;
  std::unique_ptr<testgateway::Gateway> gateway_;
  std::string token_;
  std::unique_ptr<ChildProcess> internet_, behind_, client_;
  int client_in_ = -1;
};

TEST_F(AgentEndToEnd, SteersThroughTheTunnelAndGoesDirectWithoutTheDaemon) {
  // Before the agent runs, the managed name is reached directly.
  EXPECT_EQ(Curl("http://chat.ai.test/"), "direct: chat.ai.test\n");

  ASSERT_EQ(machine_->Run({"systemctl", "enable", "--now", "corvaned.service", "corvaneh.service"}), "");
  ASSERT_TRUE(Await([&] { return Steered(); })) << Logs();
  // Until the tunnel is up, managed flows take the gateway's proxy instead.
  ASSERT_TRUE(Await([&] { return !Upgrades().empty(); })) << Seen() << Logs();

  // The same curl is steered by the kernel: through the extension, the daemon's shim and the
  // tunnel to the host behind the gateway. No proxy is set anywhere.
  EXPECT_EQ(Curl("http://chat.ai.test/"), "behind: chat.ai.test\n") << Logs();
  EXPECT_EQ(Curl("http://news.example.test/"), "direct: news.example.test\n");
  EXPECT_EQ(Curl("http://denied.ai.test/"), fixtures::kBlockPage);

  // The gateway saw one tunnel, opened with the agent's token, and a stream for each managed
  // flow, named by the host the shim read from the flow.
  for (const auto& upgrade : Upgrades()) {
    EXPECT_EQ(upgrade.target, "127.0.0.1:8443");
    EXPECT_EQ(upgrade.Header("Proxy-Authorization"), "Bearer " + token_);
    EXPECT_EQ(upgrade.Header("X-Pellory-Tunnel-Protocol"), "yamux");
  }
  auto streams = gateway_->TunnelTargets();
  EXPECT_NE(std::find(streams.begin(), streams.end(), "chat.ai.test:80"), streams.end());
  EXPECT_NE(std::find(streams.begin(), streams.end(), "denied.ai.test:80"), streams.end());
  EXPECT_EQ(std::find(streams.begin(), streams.end(), "news.example.test:80"), streams.end());
  EXPECT_TRUE(gateway_->ProxyTargets().empty());

  // The connection log holds what the extension's preamble said of each flow: curl, its pid,
  // the address it dialled.
  const fs::path conn_log = machine_->Written("var-log") / "corvane" / "corvane.connections.log";
  ASSERT_TRUE(Await([&] { return ReadFile(conn_log).find("host=news.example.test") != std::string::npos; }, 20s));
  std::string managed_line, direct_line;
  {
    std::istringstream lines(ReadFile(conn_log));
    for (std::string l; std::getline(lines, l);) {
      if (l.find("Connection closed") == std::string::npos) continue;
      if (l.find("host=chat.ai.test") != std::string::npos && managed_line.empty()) managed_line = l;
      if (l.find("host=news.example.test") != std::string::npos) direct_line = l;
    }
  }
  for (const char* want : {"entry=shim", "ip=192.0.2.2", "port=80", "process=curl", "decision=Proxy",
                           "vantry-tunnel chat.ai.test:80 ok"}) {
    EXPECT_NE(managed_line.find(want), std::string::npos) << want << " in " << managed_line;
  }
  for (const char* want : {"entry=shim", "process=curl", "decision=Direct", "direct-ip 192.0.2.2:80 ok"}) {
    EXPECT_NE(direct_line.find(want), std::string::npos) << want << " in " << direct_line;
  }

  // The steered host is reported as visited, though DNS monitoring is off in this
  // configuration: the shim reports the hosts it sends to the gateway.
  ASSERT_TRUE(Await([&] {
    for (const auto& r : gateway_->RequestsFor("POST", "/_pellory/visitedurls")) {
      if (r.body.find("chat.ai.test") != std::string::npos) return true;
    }
    return false;
  }, 90s)) << Logs();  // the first report comes 10 to 70 s after the start

  // The diagnostic tool's live view shows the next flow.
  auto watch = ChildProcess::Start(machine_->On({"corvane-diag", "watch", "--closed", "--host", "chat.ai.test"}));
  std::string shown;
  ASSERT_TRUE(Await([&] {
    (void)Curl("http://chat.ai.test/");
    shown = watch->WaitForLine("chat.ai.test", 1s);
    return !shown.empty();
  }, 30s)) << watch->Output();
  EXPECT_NE(shown.find("curl"), std::string::npos) << shown;
  watch.reset();

  // The client shows the proxy enforced, and the gateway receives a discovery report.
  ASSERT_TRUE(Await([&] {
    EXPECT_EQ(::write(client_in_, "menu\n", 5), 5);
    return client_->WaitForLine("\"Proxy: Enforced\"", 1s) != "";
  })) << Logs();
  // The scanner sends its first report 1 to 60 s after it starts, at random, as every agent does.
  ASSERT_TRUE(Await([&] { return !gateway_->RequestsFor("POST", "/_pellory/agentdiscovery").empty(); }, 90s))
      << Logs();
  auto report = gateway_->RequestsFor("POST", "/_pellory/agentdiscovery").front();
  EXPECT_EQ(report.Header("Authorization"), "Bearer " + token_);
  for (const char* want : {R"("OS":"linux")", R"("name":"quillo")", R"("args":["-y","@quillo/files-server"])"}) {
    EXPECT_NE(report.body.find(want), std::string::npos) << want << " in " << report.body;
  }

  // The helper took its settings from the daemon over their channel.
  EXPECT_TRUE(Await([&] {
    return ReadFile(machine_->Written("var-log") / "corvane" / "corvane.monitor.log").find("Updated config") !=
           std::string::npos;
  }, 20s)) << ReadFile(machine_->Written("var-log") / "units" / "corvaneh.service.log");

  // Without the daemon the rules go, and the managed name is reached directly again. (The
  // helper goes first: its watchdog would start the daemon again within seconds.)
  ASSERT_EQ(machine_->Run({"systemctl", "stop", "corvaneh.service", "corvaned.service"}), "");
  ASSERT_TRUE(Await([&] { return !Steered(); })) << Logs();
  EXPECT_EQ(Curl("http://chat.ai.test/"), "direct: chat.ai.test\n");

  // Started again, the daemon brings them back.
  const std::size_t before = gateway_->TunnelTargets().size();
  ASSERT_EQ(machine_->Run({"systemctl", "start", "corvaned.service", "corvaneh.service"}), "");
  ASSERT_TRUE(Await([&] { return Steered(); })) << Logs();
  ASSERT_TRUE(Await([&] { return Upgrades().size() >= 2; })) << Seen();
  EXPECT_EQ(Upgrades().back().Header("Proxy-Authorization"), "Bearer " + token_);
  EXPECT_EQ(Curl("http://chat.ai.test/"), "behind: chat.ai.test\n") << Logs();
  EXPECT_EQ(gateway_->TunnelTargets().size(), before + 1);

  // Everything stopped, no rule of ours is left.
  ASSERT_EQ(machine_->Run({"systemctl", "stop", "corvaneh.service", "corvaned.service"}), "");
  ASSERT_TRUE(Await([&] { return !Steered(); })) << Logs();
  EXPECT_EQ(machine_->Run({"systemctl", "disable", "--now", "corvane.proxy.service"}), "");
  EXPECT_FALSE(Steered());
  EXPECT_EQ(Curl("http://chat.ai.test/"), "direct: chat.ai.test\n");
}

}  // namespace
}  // namespace corvane::e2e
