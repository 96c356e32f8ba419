#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/chan.h"
#include "base/net.h"
#include "base/testing/childprocess.h"
#include "daemon/internal/policy/engine.h"
#include "daemon/internal/policy/macosdriver/listener.h"
#include "daemon/internal/policy/shim.h"
#include "extension/messages/messages.h"
#include "internal/conntrack/conntrack.h"
#include "platform/steering/steering.h"
#include "platform/steering/testing_netns.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon::policy::macosdriver::ExtensionPeerVerifier;
using daemon::policy::macosdriver::FlowMetadata;
using daemon::policy::macosdriver::PreambleListener;
using steering::testing::Run;
namespace messages = extension::messages;

// What the shim learnt from each preamble it accepted.
class RecordingRedirector final : public daemon::policy::ConnInfoSource {
 public:
  explicit RecordingRedirector(std::shared_ptr<PreambleListener> l) : l_(std::move(l)) {}
  std::optional<daemon::policy::ConnInfo> LookupConnInfo(const base::Conn& c) const override {
    auto m = l_->Lookup(&c);
    if (!m) return std::nullopt;
    seen->TrySend(*m);
    return daemon::policy::ConnInfo{
        .IP = m->dst, .Port = m->DstPort, .ProcessName = conntrack::ProcessFileOf(m->Path), .PID = m->PID};
  }
  void ExcludeAddress(const base::Conn&, int64_t) override {}

  std::shared_ptr<base::Chan<FlowMetadata>> seen = std::make_shared<base::Chan<FlowMetadata>>(64);

 private:
  std::shared_ptr<PreambleListener> l_;
};

class ExtensionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the end-to-end extension test needs root (network namespaces, nftables)";
    const char* bin = std::getenv("CORVANE_BINARY_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "extension" / "corvane.proxy")) GTEST_SKIP() << "corvane.proxy is not built";
    extension_path_ = fs::canonical(fs::path(bin) / "extension" / "corvane.proxy").string();
    topo_ = steering::testing::Topology::Make("e2" + steering::testing::UniqueTag());
    if (!topo_) GTEST_SKIP() << "network namespaces cannot be made here";

    dir_ = fs::temp_directory_path() / ("extension-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "page.html") << "hello through the extension";
    server_ = base::testing::ChildProcess::Start(topo_->peer->Exec(
        {"/usr/bin/python3", "-m", "http.server", "8080", "--bind", "::", "--directory", (dir_ / "www").string()}));
    ASSERT_NE(server_->WaitForLine("Serving HTTP"), "") << server_->Output();

    // The daemon's dials to original destinations carry the agent's mark, as the shim's do.
    base::SetDialMark(steering::kAgentMark);
    StartShim(0);
    ASSERT_TRUE(topo_->client->Enter([&] {
      auto ln = base::ListenTcp("127.0.0.1:0");
      ASSERT_TRUE(ln.has_value());
      raw_ = std::move(*ln);
    }));

    extension_ = base::testing::ChildProcess::Start(topo_->client->Exec(
        {extension_path_, "--listen-port", "15001", "--support-dir", (dir_ / "support").string(), "--control-socket",
         (dir_ / "extension.sock").string()}));
    ASSERT_NE(extension_->WaitForLine("corvane.proxy ready"), "") << extension_->Output();
  }

  void TearDown() override {
    extension_.reset();
    StopShim();
    base::SetDialMark(0);
    server_.reset();
    topo_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The daemon's shim: the preamble listener admitting only corvane.proxy, and the shim.
  void StartShim(uint16_t port) {
    ASSERT_TRUE(topo_->client->Enter([&] {
      auto ln = base::ListenTcp("127.0.0.1:" + std::to_string(port));
      ASSERT_TRUE(ln.has_value()) << ln.error().Message();
      shim_port_ = (*ln)->Port();
      auto verifier = std::make_shared<ExtensionPeerVerifier>(extension_path_);
      listener_ = PreambleListener::New(std::move(*ln), [verifier](const base::Conn& c) { return verifier->Verify(c); });
      redirector_ = std::make_shared<RecordingRedirector>(listener_);
      auto engine = std::make_shared<daemon::policy::Engine>();
      shim_ = std::make_shared<daemon::policy::Shim>(daemon::policy::ShimConfig{}, engine, listener_, redirector_);
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      shim_cancel_ = cancel;
      auto shim = shim_;
      shim_run_ = base::Task::Start([shim, ctx] { shim->Run(ctx); });
    }));
  }
  void StopShim() {
    if (shim_cancel_) shim_cancel_();
    if (listener_) listener_->Close();
    if (shim_run_.Joinable()) shim_run_.Join();
  }

  messages::ProviderResponse Send(const std::string& request) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit guard(cancel);
    auto c = base::DialUnix(ctx, (dir_ / "extension.sock").string());
    EXPECT_TRUE(c.has_value());
    if (!c) return messages::ProviderResponse::Failure("no control socket");
    EXPECT_TRUE((*c)->Write(request + "\n"));
    (*c)->SetReadDeadline(std::chrono::system_clock::now() + 20s);
    std::string reply;
    char buf[512];
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      reply.append(buf, *n);
    }
    auto r = messages::ProviderResponse::Decode(reply);
    return r ? *r : messages::ProviderResponse::Failure("undecodable reply: " + reply);
  }
  messages::ProviderResponse Configure(uint16_t shim_port) {
    messages::ExtensionConfig c;
    c.shimPort = shim_port;
    c.ports = std::vector<uint16_t>{8080};
    return Send(R"({"op":"configure","config":)" + c.Encode() + "}");
  }

  // curl in the client namespace: the body, or "failed".
  std::string Curl(const std::string& url) {
    return steering::testing::Run(topo_->client->Exec({"curl", "-sS", "--max-time", "20", url})).value_or("failed");
  }
  bool Steered() {
    auto rules = steering::testing::Run(topo_->client->Exec({"nft", "list", "ruleset"}));
    return rules && rules->find("table inet corvane") != std::string::npos;
  }
  // The extension re-arms its rules on its own clock; this waits (bounded) for the change.
  bool AwaitSteered(bool want) {
    for (int i = 0; i < 300; ++i) {
      if (Steered() == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::optional<FlowMetadata> ShimSaw() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit guard(cancel);
    auto m = redirector_->seen->Recv(ctx);
    return m ? std::optional<FlowMetadata>(*m) : std::nullopt;
  }

  std::string extension_path_;
  std::unique_ptr<steering::testing::Topology> topo_;
  fs::path dir_;
  std::unique_ptr<base::testing::ChildProcess> server_, extension_;
  std::unique_ptr<base::Listener> raw_;
  uint16_t shim_port_ = 0;
  std::shared_ptr<PreambleListener> listener_;
  std::shared_ptr<RecordingRedirector> redirector_;
  std::shared_ptr<daemon::policy::Shim> shim_;
  base::CancelFunc shim_cancel_;
  base::Task shim_run_;
};

TEST_F(ExtensionEndToEnd, CurlThroughTheExtensionAndTheShim) {
  EXPECT_FALSE(Steered());
  EXPECT_EQ(Send(R"({"op":"status"})").steering, false);

  // First to a plain listener: the preamble as it is on the wire, with curl's real pid and
  // path, every "/" escaped.
  auto r = Configure(raw_->Port());
  ASSERT_TRUE(r.ok) << r.detail.value_or("");
  EXPECT_TRUE(Steered());
  auto curl = base::testing::ChildProcess::Start(
      topo_->client->Exec({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "\nstatus=%{http_code}\n",
                           "http://192.0.2.2:8080/page.html"}));
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    base::CancelOnExit guard(cancel);
    auto conn = raw_->Accept(ctx);
    ASSERT_TRUE(conn.has_value());
    (*conn)->SetReadDeadline(std::chrono::system_clock::now() + 20s);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      auto n = (*conn)->Read(std::span<char>(&c, 1));
      if (!n || *n == 0) break;
      line += c;
    }
    EXPECT_EQ(line, "CORVANE/1 {\"dstIP\":\"192.0.2.2\",\"dstPort\":8080,\"proto\":\"tcp\",\"pid\":" +
                        std::to_string(curl->Pid()) + ",\"path\":\"\\/usr\\/bin\\/curl\"}\n");
  }
  EXPECT_NE(curl->WaitForLine("status="), "");

  // Then to the daemon's shim, which admits only corvane.proxy and splices to the server.
  ASSERT_TRUE(Configure(shim_port_).ok);
  for (const char* url : {"http://192.0.2.2:8080/page.html", "http://[2001:db8::2]:8080/page.html"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Curl(url), "hello through the extension");
    auto saw = ShimSaw();
    ASSERT_TRUE(saw.has_value());
    EXPECT_EQ(saw->Path, "/usr/bin/curl");
    EXPECT_GT(saw->PID, 0);
    EXPECT_EQ(saw->DstPort, 8080);
  }

  // The shim goes away: the flow in hand fails, the rules drop so traffic goes direct, and
  // 5 s later they are armed again; with the shim back, flows reach it again.
  StopShim();
  EXPECT_EQ(Curl("http://192.0.2.2:8080/page.html"), "failed");
  ASSERT_TRUE(AwaitSteered(false));
  EXPECT_EQ(Curl("http://192.0.2.2:8080/page.html"), "hello through the extension");
  StartShim(shim_port_);
  ASSERT_TRUE(AwaitSteered(true));
  EXPECT_EQ(Curl("http://192.0.2.2:8080/page.html"), "hello through the extension");
  auto again = ShimSaw();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Path, "/usr/bin/curl");
  EXPECT_EQ(Send(R"({"op":"status"})").steering, true);

  // Stopping the extension leaves no table of ours, and curl still works.
  extension_.reset();
  EXPECT_FALSE(Steered());
  EXPECT_EQ(Curl("http://192.0.2.2:8080/page.html"), "hello through the extension");
  EXPECT_FALSE(redirector_->seen->TryRecv().has_value());
}

}  // namespace
}  // namespace corvane
