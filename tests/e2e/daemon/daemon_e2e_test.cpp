// End to end: the corvaned program runs whole sessions against the local test gateway on
// loopback. The desktop's proxy settings are a file, so the PAC the session sets and takes
// away again can be read back; curl (a real HTTP client) goes through the local proxy.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/process.h"
#include "base/testing/childprocess.h"
#include "tests/fixtures/gateway/gateway.h"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testgateway::Gateway;
using testgateway::Request;
using testgateway::Response;

constexpr const char* kManagedHost = "ai.corvane.test";
constexpr const char* kSettingsOff =
    R"({"primary":"Wired","services":[{"name":"Wired","url":"","enabled":false,"unmanaged":false}]})";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The system PAC the settings file holds while it is switched on, else "".
std::string ActivePAC(const fs::path& settings) {
  auto doc = json::parse(ReadFile(settings), nullptr, false);
  if (doc.is_discarded()) return "";
  for (const auto& s : doc.value("services", json::array())) {
    if (s.value("enabled", false)) return s.value("url", "");
  }
  return "";
}

// The machine's own agent folders, listed with every entry's size and change time; the tests
// must leave them as they found them, also when they run as root.
std::vector<std::string> HostAgentFiles() {
  std::vector<std::string> out;
  for (const char* root : {"/var/lib/corvane", "/var/log/corvane"}) {
    std::error_code ec;
    if (!fs::exists(root, ec)) {
      out.push_back(std::string(root) + " absent");
      continue;
    }
    auto add = [&out](const fs::path& p) {
      struct stat st{};
      if (::lstat(p.c_str(), &st) != 0) return;
      out.push_back(fmt::format("{} {} {}.{}", p.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    };
    add(root);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      add(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("CORVANE_BINARY_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "daemon" / "corvaned")) GTEST_SKIP() << "corvaned is not built";
    daemon_path_ = (fs::path(bin) / "daemon" / "corvaned").string();
    host_files_ = HostAgentFiles();
    char tmpl[] = "/tmp/corvane-e2e-daemon.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* sub : {"home", "sockets", "lock", "state"}) fs::create_directories(dir_ / sub);

    testgateway::Options plain;
    plain.tls = false;
    auto origin = Gateway::Start(plain);
    ASSERT_TRUE(origin.has_value()) << origin.error().Message();
    origin_ = std::move(*origin);
    origin_->Handle("GET", "/", [](const Request& r) { return Response::Status(200, "hello from " + r.Header("Host")); });

    testgateway::Options go;
    go.tunnel = true;
    go.connect_proxy = true;
    go.hosts[kManagedHost] = "127.0.0.1";
    auto gw = Gateway::Start(go);
    ASSERT_TRUE(gw.has_value()) << gw.error().Message();
    gw_ = std::move(*gw);
    gw_->Handle("POST", "/_pellory/agentping", [this](const Request& r) {
      auto body = json::parse(r.body, nullptr, false);
      std::lock_guard lock(mu_);
      Ping p;
      p.status = body.is_discarded() ? "" : body.value("status", "");
      p.pac_at_the_time = ActivePAC(settings_);
      pings_.push_back(p);
      pinged_.notify_all();
      return Response::Status(204);
    });
    std::ofstream(dir_ / "ca.pem") << gw_->CAPem();
    // The machine's roots and the gateway's CA, which also signs its interception
    // certificates (the signing-CA check).
    std::ofstream(dir_ / "roots.pem") << ReadFile("/etc/ssl/certs/ca-certificates.crt") << gw_->CAPem();
    settings_ = dir_ / "proxy-settings.json";
    std::ofstream(settings_) << kSettingsOff;
  }

  void TearDown() override {
    daemon_.reset();
    if (gw_) gw_->Stop();
    if (origin_) origin_->Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
    if (!daemon_path_.empty()) {
      EXPECT_EQ(HostAgentFiles(), host_files_) << "the machine's own agent files changed";
    }
  }

  // The gateway issues the token, requires it and names itself the platform's API.
  void Login(std::vector<std::string> identities, json agent_config = json::object()) {
    token_ = testgateway::IdentityToken(gw_->URL(), identities);
    gw_->RequireToken(token_);
    std::ofstream(dir_ / "token") << token_ << "\n";
    gw_->SetDocument(testgateway::kDocPlatformInfo, json{{"API", gw_->URL()},
                                                         {"UI", gw_->URL()},
                                                         {"excludedHosts", json::array()},
                                                         {"hosts", {kManagedHost}}}
                                                        .dump());
    gw_->SetDocument(testgateway::kDocAgentConfig, agent_config.dump());
  }

  std::vector<std::string> Env() const {
    return {"HOME=" + (dir_ / "home").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "home" / ".config").string(),
            "XDG_DATA_HOME=" + (dir_ / "home" / ".local" / "share").string(),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "SSL_CERT_FILE=" + (dir_ / "roots.pem").string(),
            "CORVANE_SOCKET_DIR=" + (dir_ / "sockets").string(),
            "CORVANE_STATE_DIR=" + (dir_ / "state").string(),
            "CORVANE_LOCK_DIR=" + (dir_ / "lock").string(),
            "CORVANE_PROXY_SETTINGS=file:" + settings_.string()};
  }
  std::vector<std::string> AgentArgs() const {
    return {daemon_path_, "agent",  "--api", gw_->URL(), "--ca", (dir_ / "ca.pem").string(), "--token-file",
            (dir_ / "token").string(), "--use-dynamic-port", "--no-log-file"};
  }

  void StartDaemon(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"env", "-i"};
    for (auto& e : Env()) argv.push_back(e);
    for (auto& a : AgentArgs()) argv.push_back(a);
    for (auto& a : extra) argv.push_back(a);
    daemon_ = base::testing::ChildProcess::Start(argv);
  }

  // Runs a short command of ours (another corvaned, curl) to its end.
  base::ProcessResult Run(std::vector<std::string> argv) {
    base::ProcessOptions po;
    po.argv = std::move(argv);
    po.env = Env();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    base::CancelOnExit guard(cancel);
    auto r = base::RunProcess(ctx, po);
    EXPECT_TRUE(r.has_value()) << po.argv[0] << ": " << r.error().Message();
    return r.value_or(base::ProcessResult{});
  }
  base::ProcessResult Ipc(std::vector<std::string> verb) {
    std::vector<std::string> argv = {daemon_path_, "ipc", "--no-log-file"};
    argv.insert(argv.end(), verb.begin(), verb.end());
    return Run(argv);
  }
  // curl through the local proxy with CONNECT, also for plain HTTP.
  std::string Curl(const std::string& proxy, const std::string& host) {
    auto r = Run({"curl", "-sS", "--max-time", "20", "--proxytunnel", "-x", proxy,
                  "http://" + host + ":" + std::to_string(origin_->Port()) + "/"});
    return r.out + r.err;
  }

  struct Ping {
    std::string status;
    std::string pac_at_the_time;
  };
  // Waits (bounded) until the gateway got `n` pings.
  std::vector<Ping> AwaitPings(std::size_t n) {
    std::unique_lock lock(mu_);
    pinged_.wait_for(lock, 60s, [&] { return pings_.size() >= n; });
    return pings_;
  }
  // The position of the first request for method + path, or -1.
  long FirstRequest(std::string_view method, std::string_view path) {
    auto all = gw_->Requests();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].method == method && all[i].path == path) return static_cast<long>(i);
    }
    return -1;
  }

  fs::path dir_;
  fs::path settings_;
  std::string daemon_path_;
  std::vector<std::string> host_files_;
  std::string token_;
  std::unique_ptr<Gateway> origin_;
  std::unique_ptr<Gateway> gw_;
  std::unique_ptr<base::testing::ChildProcess> daemon_;
  std::mutex mu_;
  std::condition_variable pinged_;
  std::vector<Ping> pings_;
};

// A Proxy session: every step in order, the managed host through the gateway and another
// host direct, then a shutdown over IPC whose final "Stopped" ping reaches the gateway while
// the PAC still steers, before the PAC goes.
TEST_F(DaemonEndToEnd, ProxySessionSteersManagedTrafficAndStopsInOrder) {
  Login({"@usertoken:name=demo", "@org=demo", "@source:type=HTTP"});
  StartDaemon();
  ASSERT_NE(daemon_->WaitForLine("Started local proxy", 60s), "") << daemon_->Output();

  const std::string pac = ActivePAC(settings_);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(pac, m, std::regex(R"((http://127\.0\.0\.1:\d+)/_pellory/proxy\.pac)"))) << pac;
  const std::string proxy = m[1];
  EXPECT_EQ(Curl(proxy, kManagedHost), std::string("hello from ") + kManagedHost + ":" + std::to_string(origin_->Port()));
  EXPECT_EQ(Curl(proxy, "localhost"), "hello from localhost:" + std::to_string(origin_->Port()));
  const auto targets = gw_->ProxyTargets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), std::string(kManagedHost) + ":" + std::to_string(origin_->Port())), 1)
      << "the managed host goes through the gateway's proxy";
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "localhost:" + std::to_string(origin_->Port())), 0)
      << "another host goes direct";

  // The pipeline's order as the gateway saw it: allow hosts, configuration, platform
  // information, then the pinger.
  const long allow = FirstRequest("GET", "/.well-known/pellory/default-allow-hosts.json");
  const long config = FirstRequest("GET", "/_pellory/agentconfig");
  const long info = FirstRequest("GET", "/_pellory/platform.info");
  const long ping = FirstRequest("POST", "/_pellory/agentping");
  EXPECT_GE(allow, 0);
  EXPECT_LT(allow, config);
  EXPECT_LT(config, info);
  EXPECT_LT(info, ping);

  auto shutdown = Ipc({"shutdown"});
  EXPECT_TRUE(shutdown.Success()) << shutdown.ExitText() << shutdown.err;
  EXPECT_EQ(daemon_->WaitForExit(60s), 0) << daemon_->Output();
  auto pings = AwaitPings(2);
  ASSERT_GE(pings.size(), 2u);
  EXPECT_EQ(pings.front().status, "Alive");
  EXPECT_EQ(pings.back().status, "Stopped");
  EXPECT_EQ(pings.back().pac_at_the_time, pac) << "the final ping goes out while the PAC still steers";
  EXPECT_EQ(ActivePAC(settings_), "") << "the PAC is taken away at the end";
}

// With the tunnel on, the managed host is carried in the gateway's yamux tunnel instead of
// its CONNECT proxy; other hosts still go direct.
TEST_F(DaemonEndToEnd, TunnelSessionCarriesTheManagedHostInTheTunnel) {
  Login({"@usertoken:name=demo", "@org=demo", "@source:type=HTTP"}, json{{"tunnelEnabled", true}});
  // The gateway's certificate comes from the test CA, whose organisation the tunnel must trust.
  StartDaemon({"--tunnel-allowed-issuers", "Corvane Tests"});
  ASSERT_NE(daemon_->WaitForLine("Started local proxy", 60s), "") << daemon_->Output();
  std::smatch m;
  const std::string pac = ActivePAC(settings_);
  ASSERT_TRUE(std::regex_match(pac, m, std::regex(R"((http://127\.0\.0\.1:\d+)/_pellory/proxy\.pac)"))) << pac;
  const std::string port = std::to_string(origin_->Port());
  EXPECT_EQ(Curl(m[1], kManagedHost), std::string("hello from ") + kManagedHost + ":" + port);
  EXPECT_EQ(Curl(m[1], "localhost"), "hello from localhost:" + port);
  const auto tunneled = gw_->TunnelTargets();
  EXPECT_EQ(std::count(tunneled.begin(), tunneled.end(), std::string(kManagedHost) + ":" + port), 1)
      << ::testing::PrintToString(tunneled);
  EXPECT_TRUE(gw_->ProxyTargets().empty()) << ::testing::PrintToString(gw_->ProxyTargets());
  EXPECT_TRUE(Ipc({"shutdown"}).Success());
  EXPECT_EQ(daemon_->WaitForExit(60s), 0) << daemon_->Output();
}

// A Discovery session reports and pings but runs no local proxy: no platform information,
// no PAC, and a PAC another run left pointing at a local proxy is taken away.
TEST_F(DaemonEndToEnd, DiscoverySessionReportsWithoutSteering) {
  std::ofstream(settings_) << R"({"primary":"Wired","services":[{"name":"Wired",)"
                           << R"("url":"http://127.0.0.1:9/_pellory/proxy.pac","enabled":true,"unmanaged":false}]})";
  Login({"@usertoken:name=demo", "@org=demo", "@source:type=HTTP", "@usertoken:type=Discovery"});
  StartDaemon();
  ASSERT_NE(daemon_->WaitForLine("Scanner ready", 60s), "") << daemon_->Output();
  EXPECT_EQ(ActivePAC(settings_), "") << "a PAC left by an earlier run is removed";
  EXPECT_EQ(FirstRequest("GET", "/_pellory/platform.info"), -1);
  EXPECT_GE(FirstRequest("GET", "/_pellory/agentconfig"), 0);
  EXPECT_EQ(AwaitPings(1).front().status, "Alive");

  EXPECT_TRUE(Ipc({"shutdown"}).Success());
  EXPECT_EQ(daemon_->WaitForExit(60s), 0) << daemon_->Output();
  EXPECT_EQ(daemon_->Output().find("Started local proxy"), std::string::npos);
  EXPECT_EQ(AwaitPings(2).back().status, "Stopped");
}

// The ipc verbs reach the running daemon, and a second daemon leaves at once with status 0.
TEST_F(DaemonEndToEnd, IpcVerbsAndASecondInstance) {
  Login({"@usertoken:name=demo", "@org=demo", "@source:type=HTTP"}, json{{"pauseEnabled", true}});
  StartDaemon();
  ASSERT_NE(daemon_->WaitForLine("Started local proxy", 60s), "") << daemon_->Output();

  auto second = Run(AgentArgs());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err.find("Running"), std::string::npos) << "the second daemon runs nothing";

  EXPECT_TRUE(Ipc({"status"}).Success());
  EXPECT_TRUE(Ipc({"pause"}).Success());
  EXPECT_NE(daemon_->WaitForLine("Switch pause", 30s), "") << daemon_->Output();

  auto no_token = Ipc({"reinit"});
  EXPECT_EQ(no_token.exit_code, 1);
  EXPECT_NE(no_token.err.find("reinitialization needs a token to match session"), std::string::npos) << no_token.err;
  EXPECT_TRUE(Ipc({"reinit", "--token", token_}).Success());
  // The session starts again: its local proxy serves a second time.
  EXPECT_NE(daemon_->WaitForLine("Started local proxy", 60s), "") << daemon_->Output();

  EXPECT_TRUE(Ipc({"shutdown"}).Success());
  EXPECT_EQ(daemon_->WaitForExit(60s), 0) << daemon_->Output();
}

}  // namespace
}  // namespace corvane::e2e
