// The steering layer on Linux. The kernel redirects new TCP connections to the steered ports
// (ruleset.h) to our listener on 127.0.0.1 and ::1; for each one this layer finds the
// original destination (SO_ORIGINAL_DST) and the process behind it (one sock_diag lookup of
// the four-tuple and a search of /proc for the socket), and hands it to the provider as a
// flow. A flow the provider leaves to the system is relayed to its destination on a socket
// carrying the agent's mark, which the rules let pass. The same table redirects DNS to the
// DNS proxy while that runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/netaddr.h"
#include "base/task.h"
#include "platform/nftables/nftables.h"
#include "platform/steering/ruleset.h"
#include "platform/steering/steering.h"

namespace corvane::steering {

struct LinuxOptions {
  std::string table = std::string(nftables::kOwnTable);
  uint16_t listen_port = 15001;
  uint32_t mark = kAgentMark;
  // How long a direct relay may take to reach the destination. The application's connect
  // has succeeded already (the kernel answered it for us), so it learns of a dead path only
  // from the reset that follows; kept short so that it does not wait out a long dial first.
  std::chrono::seconds direct_dial_timeout{5};
  // Flows in progress at most; further ones are refused until some end.
  std::size_t max_flows = 4096;
  // Where the layer's own failures are told (may be empty).
  std::function<void(std::string_view)> on_error;
};

// The original destination of a redirected connection (SO_ORIGINAL_DST), as an address and
// the text of that address with an IPv6 zone ("fe80::1%eth0").
struct OriginalDst {
  base::IpAddr ip;
  std::string text;
  uint16_t port = 0;
};
base::Result<OriginalDst> OriginalDestination(const base::Conn& conn);

// Finds the process that owns a connection from its two ends. The processes that owned the
// last flows are asked first, so a program that opens many connections costs one look.
class SourceResolver {
 public:
  std::optional<SourceApp> Resolve(const std::string& client_addr, const base::IpAddr& dst_ip, uint16_t dst_port);

 private:
  std::mutex mu_;
  std::vector<pid_t> recent_;
};

class LinuxSteering final : public Tunnel {
 public:
  // Takes over the steering: removes a table left behind by an earlier run, makes every
  // outgoing connection of this process carry the mark (refusing to start when it cannot,
  // since unmarked relays would loop back to us), and listens for redirected flows. Flows
  // go to `handler` from now on; nothing is redirected until settings are installed.
  static base::Result<std::unique_ptr<LinuxSteering>> New(LinuxOptions opts, FlowHandler handler);
  ~LinuxSteering() override;

  // Installs the rules of the settings in one transaction (settings without included rules
  // remove the table, unless DNS is redirected). The completion runs before this returns.
  void SetTunnelNetworkSettings(NetworkSettings settings, Completion done) override;

  // Redirects DNS (UDP and TCP port 53) to the DNS proxy at this port on 127.0.0.1 (and ::1
  // when IPv6()), beside the settings in force; 0 ends the redirect.
  base::Status RedirectDNS(uint16_t port);

  // Addresses known to be direct (the DNS proxy learned them for names nothing steers): new
  // connections to them are not redirected, so they go exactly as the system sends them,
  // until the timeout. A later answer that makes one steered again takes it out. Changes
  // reach the kernel in the background, in batches, and survive rebuilds of the table.
  void AddDirect(const base::IpAddr& ip, std::chrono::seconds timeout);
  void RemoveDirect(const base::IpAddr& ip);
  void FlushDirect();
  // Waits until the direct-address changes made so far are in the kernel (tests).
  void SyncDirectForTesting();

  // Stops taking flows and removes the table. Flows in progress go on. Idempotent.
  void Stop();

  uint16_t ListenPort() const { return opts_.listen_port; }
  // Whether ::1 is served too, so IPv6 is redirected.
  bool IPv6() const { return ipv6_; }

  struct Shared;

 private:
  LinuxSteering() = default;
  RulesetOptions RulesetOptionsLocked(uint16_t dns_port);
  void DirectLoop();

  LinuxOptions opts_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<base::Listener>> listeners_;
  std::vector<base::Task> acceptors_;
  base::CancelFunc cancel_;
  std::mutex rules_mu_;
  // What the table holds: the settings last installed and the DNS proxy's port (0: none).
  NetworkSettings settings_;
  uint16_t dns_port_ = 0;
  bool ipv6_ = false;
  std::atomic<bool> stopped_{false};

  // The direct addresses: what the kernel's sets hold (with their expiry) and the changes
  // still to be made there. Lock order: rules_mu_ before direct_mu_.
  struct DirectChange {
    enum class Kind { kAdd, kRemove, kFlush } kind;
    base::IpAddr ip;
    int64_t seconds = 0;
  };
  std::mutex direct_mu_;
  std::condition_variable direct_cv_;
  std::map<base::IpAddr, std::chrono::steady_clock::time_point> direct_;
  std::vector<DirectChange> direct_pending_;
  uint64_t direct_queued_ = 0, direct_applied_ = 0;
  bool direct_stop_ = false;
  base::Task direct_task_;
};

}  // namespace corvane::steering
