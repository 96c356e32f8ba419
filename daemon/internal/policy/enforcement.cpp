/*
 * Starts extension-mode enforcement and tracks extension failures. StartEnforcement builds the
 * loopback shim listener, a preamble listener that verifies each peer, the DNS-proxy checker, the
 * extension controller, the redirector and the shim; factories in the config replace the real
 * parts when set. It runs the shim on a task, starts the redirector and returns a channel that
 * closes once both have stopped. DriverFailures counts disconnects in a sliding window under a
 * mutex and latches a held-back state.
 */
#include "daemon/internal/policy/enforcement.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/net.h"
#include "base/task.h"
#include "daemon/internal/policy/errors.h"
#include "daemon/internal/policy/macosdriver/controller.h"
#include "daemon/internal/policy/macosdriver/dnsproxy.h"
#include "internal/logging/log.h"

namespace corvane::daemon::policy {

namespace {

// Record drops failures at least this old before counting, so the limit must be reached within the
// window.
constexpr std::chrono::seconds kFailureWindow{300};
constexpr std::size_t kFailureLimit = 3;

// Puts the macosdriver checker behind the interface that NewDNSProxyChecker can replace in tests.
class CheckerAvailability final : public DNSProxyAvailability {
 public:
  bool Available() override { return checker_.Available(); }

 private:
  macosdriver::DNSProxyChecker checker_;
};

// Forwards Configure and Stop to a macosdriver::Controller built from the systray endpoint and its
// notifier.
class ControllerAdapter final : public ExtensionController {
 public:
  ControllerAdapter(std::shared_ptr<ipc::Endpoint> systray, std::shared_ptr<ipc::Notifier<std::string>> wait)
      : controller_(std::move(systray), std::move(wait)) {}
  base::Status Configure(const base::Context& ctx, macosdriver::Config cfg) override {
    return controller_.Configure(ctx, std::move(cfg));
  }
  base::Status Stop(const base::Context& ctx) override { return controller_.Stop(ctx); }

 private:
  macosdriver::Controller controller_;
};

}  // namespace

std::string LoopbackShimAddr(std::string_view address) {
  std::string_view t = address;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  auto hp = base::SplitHostPort(t);
  if (!hp) return std::string(address);
  return base::JoinHostPort("127.0.0.1", hp->second);
}

base::Result<EnforcementDone> StartEnforcement(const base::Context& ctx, std::shared_ptr<const Engine> engine,
                                               std::shared_ptr<HostSource> manager,
                                               std::shared_ptr<modes::Pauser> pauser, EnforcementConfig cfg) {
  // The controller needs both parts of the systray channel. If either is missing, the error is
  // ErrDriverNotInstalled.
  if (!cfg.Systray || !cfg.WaitForEnforcementMessage) {
    return base::Fail(base::Errorf("{}: no systray channel was provided", ErrDriverNotInstalled()));
  }
  auto ports = macosdriver::PortRangesToPorts(cfg.PortRanges);
  if (!ports) return base::Fail(base::Errorf("unable to enumerate driver port ranges: {}", ports.error()));
  auto ln = base::ListenTcp(LoopbackShimAddr(cfg.ListeningHostPortShim));
  if (!ln) return base::Fail(base::Errorf("unable to listen on '{}' for shim: {}", cfg.ListeningHostPortShim, ln.error()));
  // This listener's port is passed to the redirector as ShimPort.
  uint16_t shim_port = (*ln)->Port();

  macosdriver::PeerVerifier verify = cfg.PeerVerifier;
  // With no injected verifier, the extension's executable path decides which peers are accepted.
  // The shared_ptr keeps the verifier alive inside the copied function.
  if (!verify) {
    auto verifier = std::make_shared<macosdriver::ExtensionPeerVerifier>(cfg.ExtensionPath);
    verify = [verifier](const base::Conn& c, int32_t peer_fd) { return verifier->Verify(c, peer_fd); };
  }
  auto preamble = macosdriver::PreambleListener::New(std::move(*ln), verify);
  std::shared_ptr<DNSProxyAvailability> checker =
      cfg.NewDNSProxyChecker ? cfg.NewDNSProxyChecker() : std::make_shared<CheckerAvailability>();
  std::shared_ptr<ExtensionController> controller =
      cfg.NewController ? cfg.NewController(cfg.Systray, cfg.WaitForEnforcementMessage)
                        : std::make_shared<ControllerAdapter>(cfg.Systray, cfg.WaitForEnforcementMessage);
  auto redirector = std::make_shared<Redirector>(
      ExtensionRedirectorConfig{.DNSProxy = checker, .Extension = controller, .Ports = *ports}, preamble,
      RedirectorConfig{.BlockQUIC = cfg.BlockQUIC,
                       .ExcludedAddresses = cfg.ExcludedAddresses,
                       .ExcludedProcesses = cfg.ExcludedProcesses,
                       .ShimPort = shim_port,
                       .IManager = manager,
                       .Pauser = pauser});
  ShimConfig shim_cfg;
  shim_cfg.DialUpstream = cfg.DialUpstream;
  shim_cfg.ExcludeAddressTimeout = cfg.ExcludeAddressTimeout;
  shim_cfg.ReportHost = cfg.ReportHost;
  shim_cfg.SigningTestHost = cfg.SigningTestHost;
  auto shim = std::make_shared<Shim>(shim_cfg, std::move(engine), preamble, redirector);

  auto shim_done = std::make_shared<base::Chan<std::monostate>>();
  // shim_done closes when the shim's Run returns. Both the failure path and the final task wait on
  // it.
  base::Task::Detached(
      [shim, ctx, shim_done] {
        shim->Run(ctx);
        shim_done->Close();
      },
      0, "shim");

  auto redirector_done = redirector->Run(ctx);
  // If the redirector fails to start, closing the preamble listener wakes the shim's waiting
  // Accept. The wait on shim_done holds the error back until the shim's Run has returned.
  if (!redirector_done) {
    preamble->Close();
    (void)shim_done->Recv(base::Context::Background());
    return base::Fail(base::Errorf("unable to start redirector: {}", redirector_done.error()));
  }
  auto done = std::make_shared<base::Chan<std::monostate>>();
  // The redirector and preamble are captured so they stay alive until both the shim and the
  // redirector's own channel have closed; only then does done close.
  base::Task::Detached(
      [shim_done, rd = *redirector_done, done, redirector, preamble] {
        (void)shim_done->Recv(base::Context::Background());
        (void)rd->Recv(base::Context::Background());
        done->Close();
      },
      base::kSmallStack, "enforcement");
  return done;
}

// Count is clamped to 1..3, and once held back, every report asks for a reload without counting.
// Example: two failures at t=0 and one at t=200 s make three, so enforcement is held back. If the
// third came at t=300 s instead, the first two would be dropped and the call would return false.
bool DriverFailures::Record(std::chrono::system_clock::time_point now, int64_t count) {
  std::lock_guard lock(mu_);
  count = std::clamp<int64_t>(count, 1, 3);
  logging::Warn("Network extension disconnected unexpectedly", {{"count", count}});
  if (held_back_) {
    logging::Warn("Network extension is still in use while held back. Requesting the reload again");
    return true;
  }
  std::erase_if(failures_, [&](auto t) { return now - t >= kFailureWindow; });
  for (int64_t i = 0; i < count; ++i) failures_.push_back(now);
  if (failures_.size() < kFailureLimit) return false;
  logging::Error("Network extension keeps failing. Falling back to PAC");
  // Nothing here resets held_back_. The list is cleared because the flag now decides the result.
  failures_.clear();
  held_back_ = true;
  return true;
}

bool DriverFailures::HeldBack() const {
  std::lock_guard lock(mu_);
  return held_back_;
}

}  // namespace corvane::daemon::policy
