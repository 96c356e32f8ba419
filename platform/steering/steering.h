// What the transparent proxy gets from the system it runs on: a way to install the network
// settings that decide which new connections ("flows") are handed to it, and the flows
// themselves. On Linux the kernel does it (nftables REDIRECT, see linux.h); tests use the
// fake (fake.h), which injects flows by hand.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace corvane::steering {

// The socket mark of the agent's own connections: the steering rules never redirect them.
// The daemon's upstream dials and the extension's direct relays carry it.
inline constexpr uint32_t kAgentMark = 0x43560001;

enum class RuleProtocol { kTcp, kAny };

// One network rule: the remote network (a host address with a prefix, and a port, 0 for any)
// of outbound traffic.
struct NetworkRule {
  std::string host;
  uint16_t port = 0;
  int prefix = 0;
  RuleProtocol protocol = RuleProtocol::kTcp;

  bool operator==(const NetworkRule&) const = default;
};

struct NetworkSettings {
  std::string tunnel_remote_address;
  // Traffic the proxy is handed: TCP flows are redirected to it, and with kAny the UDP
  // traffic to the same ports is refused.
  std::vector<NetworkRule> included;
  // Traffic that is never handed over, whatever the included rules say.
  std::optional<std::vector<NetworkRule>> excluded;

  bool operator==(const NetworkSettings&) const = default;
};

using Completion = std::function<void(std::optional<base::Error>)>;

// The part of the system's proxy tunnel the provider uses.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Installs the settings; the completion runs once, possibly before this returns.
  virtual void SetTunnelNetworkSettings(NetworkSettings settings, Completion done) = 0;
};

enum class FlowKind { kTcp, kUdp, kOther };

// The process a flow came from, as the system identified it when the flow arrived.
struct SourceApp {
  pid_t pid = -1;
  std::string path;  // the executable; empty when it could not be read
  std::optional<uid_t> uid;
};

// One new flow. The provider either takes it (and then opens or closes it) or leaves it to
// the system, which on Linux relays it to its destination directly.
class Flow {
 public:
  virtual ~Flow() = default;
  virtual FlowKind Kind() const = 0;
  // The source application's code-signing identifier; Linux has none.
  virtual std::string SourceSigningIdentifier() const { return {}; }
  // Nothing when no process could be found.
  virtual std::optional<SourceApp> Source() const = 0;
  // The host name the application asked for, when the system knows it; Linux never does.
  virtual std::string RemoteHostname() const { return {}; }
  // The destination: the address text (an IPv6 zone after "%") and the port.
  virtual std::pair<std::string, uint16_t> RemoteEndpoint() const = 0;

  virtual void Open(Completion done) = 0;
  // The application's byte stream, once opened (TCP only; null otherwise).
  virtual std::shared_ptr<base::Conn> Stream() = 0;
  // Ends one side; with an error the application sees its connection fail.
  virtual void CloseRead(const std::optional<base::Error>& err) = 0;
  virtual void CloseWrite(const std::optional<base::Error>& err) = 0;
};

// Decides a new flow: true when the provider takes it.
using FlowHandler = std::function<bool(const std::shared_ptr<Flow>&)>;

}  // namespace corvane::steering
