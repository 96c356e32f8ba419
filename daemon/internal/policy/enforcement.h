// Enforcement: the extension mode of steering. StartEnforcement wires the shim's loopback
// listener, the preamble listener with its extension-peer check, the extension controller (through
// the menu-bar client) and the redirector, and returns once the extension has taken its first
// configuration.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/backend/driver_port_range.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/internal/policy/engine.h"
#include "daemon/internal/policy/redirector.h"
#include "daemon/internal/policy/shim.h"
#include "internal/ipc/ipc.h"
#include "internal/ipc/notifier.h"
#include "internal/modes/modes.h"

namespace corvane::daemon::policy {

struct EnforcementConfig {
  bool BlockQUIC = false;
  UpstreamDialFunc DialUpstream;
  int64_t ExcludeAddressTimeout = 0;  // seconds; 0 means 3600
  std::vector<std::string> ExcludedAddresses;
  std::vector<std::string> ExcludedProcesses;
  std::string ListeningHostPortShim;  // only the port is used: the shim listens on 127.0.0.1
  std::vector<backend::DriverPortRange> PortRanges;
  std::function<void(std::string_view host)> ReportHost;  // the visited-domain reporter; may be empty
  std::shared_ptr<ipc::Endpoint> Systray;
  std::shared_ptr<ipc::Notifier<std::string>> WaitForEnforcementMessage;

  // The network extension's executable: only connections from it reach the shim.
  std::string ExtensionPath;
  std::string SigningTestHost;
  // Tests replace these; the real ones when empty.
  std::function<std::shared_ptr<DNSProxyAvailability>()> NewDNSProxyChecker;
  std::function<std::shared_ptr<ExtensionController>(std::shared_ptr<ipc::Endpoint>,
                                                     std::shared_ptr<ipc::Notifier<std::string>>)>
      NewController;
  std::function<base::Status(const base::Conn&, int32_t peer_fd)> PeerVerifier;
};

// Closed once the session has ended and both the shim and the redirector have stopped.
using EnforcementDone = std::shared_ptr<base::Chan<std::monostate>>;

base::Result<EnforcementDone> StartEnforcement(const base::Context& ctx, std::shared_ptr<const Engine> engine,
                                               std::shared_ptr<HostSource> manager,
                                               std::shared_ptr<modes::Pauser> pauser, EnforcementConfig cfg);

// 127.0.0.1 with the address's port, whatever its host; an address without a port unchanged.
std::string LoopbackShimAddr(std::string_view address);

// The record of unexpected extension disconnects, one per daemon process: three within 300 s
// hold enforcement back (for the rest of the process) and the session falls back to the PAC.
class DriverFailures {
 public:
  // Counts the report as 1 to 3 failures; true when the daemon must reload.
  bool Record(std::chrono::system_clock::time_point now, int64_t count);
  bool HeldBack() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::system_clock::time_point> failures_;
  bool held_back_ = false;
};

}  // namespace corvane::daemon::policy
