// The end-to-end setting of the extension, shared by its test and its benchmark: a client
// network namespace where corvane.proxy and the daemon's shim run, a peer namespace for the
// servers, and the provider-message channel to the extension.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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
    extension_.reset();
    StopShim();
    base::SetDialMark(0);
    topo_.reset();
    fs::remove_all(dir_);
  }

  const fs::path& Dir() const { return dir_; }
  steering::testing::NetNs& Client() { return *topo_->client; }
  steering::testing::NetNs& Peer() { return *topo_->peer; }
  const std::string& ExtensionPath() const { return extension_path_; }

  // Starts corvane.proxy in the client namespace; false when it did not come up.
  bool StartExtension() {
    extension_ = base::testing::ChildProcess::Start(Client().Exec(
        {extension_path_, "--listen-port", "15001", "--support-dir", (dir_ / "support").string(), "--control-socket",
         (dir_ / "extension.sock").string()}));
    return extension_->WaitForLine("corvane.proxy ready") != "";
  }
  void StopExtension() { extension_.reset(); }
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
      listener_ = PreambleListener::New(std::move(*ln), [verifier](const base::Conn& c) { return verifier->Verify(c); });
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

  // One provider message and its reply.
  messages::ProviderResponse Send(const std::string& request) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    base::CancelOnExit guard(cancel);
    auto c = base::DialUnix(ctx, (dir_ / "extension.sock").string());
    if (!c) return messages::ProviderResponse::Failure("no control socket");
    if (!(*c)->Write(request + "\n")) return messages::ProviderResponse::Failure("unable to send");
    (*c)->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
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
  messages::ProviderResponse Configure(uint16_t shim_port, std::vector<uint16_t> ports) {
    messages::ExtensionConfig c;
    c.shimPort = shim_port;
    c.ports = std::move(ports);
    return Send(R"({"op":"configure","config":)" + c.Encode() + "}");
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
  std::unique_ptr<base::testing::ChildProcess> extension_;
  uint16_t shim_port_ = 0;
  std::shared_ptr<PreambleListener> listener_;
  std::shared_ptr<RecordingRedirector> redirector_;
  std::shared_ptr<daemon::policy::Shim> shim_;
  base::CancelFunc shim_cancel_;
  base::Task shim_run_;
};

}  // namespace corvane::e2e
