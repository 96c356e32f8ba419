// The end-to-end setting of the extension, shared by its tests and its benchmark: a client
// network namespace where corvane.proxy and the daemon's shim run, a peer namespace for the
// servers, and the extension's broker, which the control library drives.
#pragma once

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/net.h"
#include "base/testing/childprocess.h"
#include "daemon/internal/policy/engine.h"
#include "daemon/internal/policy/macosdriver/listener.h"
#include "daemon/internal/policy/shim.h"
#include "extension-control/control.h"
#include "extension/messages/messages.h"
#include "internal/conntrack/conntrack.h"
#include "platform/netext/client.h"
#include "platform/steering/steering.h"
#include "platform/steering/testing_netns.h"

namespace corvane::e2e {

namespace fs = std::filesystem;
using daemon::policy::macosdriver::ExtensionPeerVerifier;
using daemon::policy::macosdriver::FlowMetadata;
using daemon::policy::macosdriver::PreambleListener;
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

  // The latest preambles (later ones are dropped while it is full).
  std::shared_ptr<base::Chan<FlowMetadata>> seen = std::make_shared<base::Chan<FlowMetadata>>(64);

 private:
  std::shared_ptr<PreambleListener> l_;
};

// The extension's unit, always enabled: the testbed runs corvane.proxy itself.
class EnabledUnit final : public sysext::Manager {
 public:
  base::Status Activate(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Status Deactivate(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Result<std::vector<sysext::ExtensionProperties>> Properties(const base::Context&,
                                                                    std::string_view id) override {
    return std::vector<sysext::ExtensionProperties>{{.bundle_identifier = std::string(id), .enabled = true}};
  }
};

class Testbed {
 public:
  // Null with the reason in `why` when the setting cannot be made here.
  static std::unique_ptr<Testbed> Make(const std::string& tag, std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root (network namespaces, nftables)";
      return nullptr;
    }
    const char* bin = std::getenv("CORVANE_BINARY_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "extension" / "corvane.proxy")) {
      why = "corvane.proxy is not built (CORVANE_BINARY_DIR)";
      return nullptr;
    }
    auto t = std::unique_ptr<Testbed>(new Testbed());
    t->extension_path_ = fs::canonical(fs::path(bin) / "extension" / "corvane.proxy").string();
    t->topo_ = steering::testing::Topology::Make(tag + steering::testing::UniqueTag());
    if (!t->topo_) {
      why = "network namespaces cannot be made here";
      return nullptr;
    }
    t->dir_ = fs::temp_directory_path() / ("extension-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(t->dir_);
    fs::create_directories(t->dir_);
    // The daemon's dials to original destinations carry the agent's mark.
    base::SetDialMark(steering::kAgentMark);
    return t;
  }

  ~Testbed() {
    control_.reset();
    extension_.reset();
    web_.reset();
    StopShim();
    base::SetDialMark(0);
    topo_.reset();
    fs::remove_all(dir_);
  }

  const fs::path& Dir() const { return dir_; }
  steering::testing::NetNs& Client() { return *topo_->client; }
  steering::testing::NetNs& Peer() { return *topo_->peer; }
  const std::string& ExtensionPath() const { return extension_path_; }

  // The broker's socket, where the control library finds it with CORVANE_SOCKET_DIR at Dir().
  fs::path BrokerSocket() const { return dir_ / "corvane-extension.sock"; }

  // python3's http.server in the peer namespace, on port 8080 of every address, serving
  // page.html with kPage; false when it did not come up.
  bool StartWebServer() {
    fs::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "page.html") << kPage;
    web_ = base::testing::ChildProcess::Start(Peer().Exec(
        {"/usr/bin/python3", "-m", "http.server", "8080", "--bind", "::", "--directory", (dir_ / "www").string()}));
    return web_->WaitForLine("Serving HTTP") != "";
  }
  std::string WebServerOutput() const { return web_ ? web_->Output() : ""; }
  static constexpr const char* kPage = "hello through the extension";

  // Starts corvane.proxy in the client namespace; false when it did not come up.
  bool StartExtension() {
    extension_ = base::testing::ChildProcess::Start(Client().Exec(
        {extension_path_, "--listen-port", "15001", "--dns-port", "15053", "--support-dir", (dir_ / "support").string(),
         "--control-socket", BrokerSocket().string()}));
    return extension_->WaitForLine("corvane.proxy ready") != "";
  }
  void StopExtension() { extension_.reset(); }
  // Ends corvane.proxy as a crash would, with no chance to take its rules away.
  void KillExtension() {
    if (extension_) ::kill(-extension_->Pid(), SIGKILL);
    extension_.reset();
  }
  std::string ExtensionOutput() const { return extension_ ? extension_->Output() : ""; }

  // The daemon's shim in the client namespace: the preamble listener admitting only
  // corvane.proxy, and the shim deciding every host direct.
  bool StartShim(uint16_t port = 0) {
    bool ok = false;
    Client().Enter([&] {
      auto ln = base::ListenTcp("127.0.0.1:" + std::to_string(port));
      if (!ln) return;
      shim_port_ = (*ln)->Port();
      auto verifier = std::make_shared<ExtensionPeerVerifier>(extension_path_);
      listener_ = PreambleListener::New(std::move(*ln), [verifier](const base::Conn& c, int32_t peer_fd) { return verifier->Verify(c, peer_fd); });
      redirector_ = std::make_shared<RecordingRedirector>(listener_);
      auto engine = std::make_shared<daemon::policy::Engine>();
      shim_ = std::make_shared<daemon::policy::Shim>(daemon::policy::ShimConfig{}, engine, listener_, redirector_);
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      shim_cancel_ = cancel;
      auto shim = shim_;
      // Started here, the shim's tasks stay in the namespace.
      shim_run_ = base::Task::Start([shim, ctx] { shim->Run(ctx); });
      ok = true;
    });
    return ok;
  }
  void StopShim() {
    if (shim_cancel_) shim_cancel_();
    if (listener_) listener_->Close();
    if (shim_run_.Joinable()) shim_run_.Join();
  }
  uint16_t ShimPort() const { return shim_port_; }
  RecordingRedirector& Redirector() { return *redirector_; }

  // One provider message to the running transparent proxy, through the broker, and its reply.
  messages::ProviderResponse Send(const std::string& request) {
    netext::Client client(BrokerSocket().string());
    base::Chan<base::Result<nlohmann::json>> answer(1);
    client.Call("message", {{"data", request}}, [&answer](base::Result<nlohmann::json> r) { answer.TrySend(r); });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    base::CancelOnExit guard(cancel);
    auto r = answer.Recv(ctx);
    if (!r) return messages::ProviderResponse::Failure("no answer from the broker");
    if (!*r) return messages::ProviderResponse::Failure(r->error().Message());
    auto reply = (*r)->find("reply");
    if (reply == (*r)->end() || !reply->is_string()) return messages::ProviderResponse::Failure("no reply");
    auto d = messages::ProviderResponse::Decode(reply->get<std::string>());
    return d ? *d : messages::ProviderResponse::Failure("undecodable reply: " + reply->dump());
  }
  // Configures the extension as the agent does, through the control library; a failure's
  // detail is the library's last error.
  messages::ProviderResponse Configure(uint16_t shim_port, std::vector<uint16_t> ports) {
    messages::ExtensionConfig c;
    c.shimPort = shim_port;
    c.ports = std::move(ports);
    if (!control_) {
      control_ = std::make_unique<extensioncontrol::Control>(extensioncontrol::Control::Options{
          .client = std::make_shared<netext::Client>(BrokerSocket().string()),
          .sysext = std::make_shared<EnabledUnit>(),
          .log = [](extensioncontrol::LogLevel, std::string_view) {},
      });
    }
    if (control_->Configure(c.Encode().c_str()) == 1) return messages::ProviderResponse::Success(true);
    const char* e = control_->LastError();
    return messages::ProviderResponse::Failure(e != nullptr ? e : "no last error");
  }

  // The next preamble the shim accepted; nothing after 20 s (a safety bound).
  std::optional<FlowMetadata> ShimSaw() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    base::CancelOnExit guard(cancel);
    auto m = redirector_->seen->Recv(ctx);
    return m ? std::optional<FlowMetadata>(*m) : std::nullopt;
  }

  // Polls the client namespace's ruleset (bounded) until `pred` holds: the extension changes
  // its rules on its own clock, and after calls that have already returned.
  bool AwaitRules(const std::function<bool(const std::string&)>& pred) {
    for (int i = 0; i < 300; ++i) {
      if (pred(steering::testing::Run(Client().Exec({"nft", "list", "ruleset"})).value_or(""))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Whether the client namespace holds the steering table.
  bool Steered() {
    auto rules = steering::testing::Run(Client().Exec({"nft", "list", "ruleset"}));
    return rules && rules->find("table inet corvane") != std::string::npos;
  }

 private:
  Testbed() = default;

  std::string extension_path_;
  std::unique_ptr<steering::testing::Topology> topo_;
  fs::path dir_;
  std::unique_ptr<base::testing::ChildProcess> extension_, web_;
  std::unique_ptr<extensioncontrol::Control> control_;
  uint16_t shim_port_ = 0;
  std::shared_ptr<PreambleListener> listener_;
  std::shared_ptr<RecordingRedirector> redirector_;
  std::shared_ptr<daemon::policy::Shim> shim_;
  base::CancelFunc shim_cancel_;
  base::Task shim_run_;
};

}  // namespace corvane::e2e
