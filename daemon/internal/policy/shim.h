// The daemon's end of the flows the network extension steers: for each connection it finds
// the host in the first bytes, asks the host rules, connects to the gateway (Proxy) or to the
// flow's original destination (Direct), and splices the two.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/netaddr.h"
#include "daemon/internal/policy/connlistener.h"
#include "daemon/internal/policy/engine.h"
#include "daemon/internal/policy/errors.h"
#include "daemon/internal/policy/splice.h"
#include "internal/conntrack/conntrack.h"

namespace corvane::daemon::policy {

// Opens a connection to "host:port" through the gateway.
using UpstreamDialFunc =
    std::function<base::Result<std::unique_ptr<base::Conn>>(const base::Context& ctx, std::string_view address)>;

// What the shim knows of a connection from its flow preamble.
struct ConnInfo {
  std::optional<base::IpAddr> IP;  // original destination
  uint16_t Port = 0;               // original destination port
  std::string ProcessName;         // last path element of the source process
  int64_t PID = 0;
};

// The shim's view of the redirector: connection metadata and address exclusion.
class ConnInfoSource {
 public:
  virtual ~ConnInfoSource() = default;
  virtual std::optional<ConnInfo> LookupConnInfo(const base::Conn& conn) const = 0;
  // Asks the extension to leave the connection's destination alone for `seconds`.
  virtual void ExcludeAddress(const base::Conn& conn, int64_t seconds) = 0;
};

struct ShimConfig {
  UpstreamDialFunc DialUpstream;   // may be empty
  int64_t MaxPeekBytes = 0;        // 32768 when not set
  std::chrono::milliseconds PeekTimeout{0};  // 1.5 s when not set
  int64_t ExcludeAddressTimeout = 0;         // seconds; 3600 when 0
  // Reports a host decided Proxy to the visited-domain reporter; may be empty.
  std::function<void(std::string_view host)> ReportHost;
  // The signing-check test host: a server name equal to it names nothing.
  std::string SigningTestHost;
  // Where connections are tracked (the process-wide hub when null).
  conntrack::Hub* Hub = nullptr;
  SpliceOptions Splice;
};

class Shim {
 public:
  Shim(ShimConfig cfg, std::shared_ptr<const Engine> engine, std::shared_ptr<ConnListener> listener,
       std::shared_ptr<ConnInfoSource> redirector);

  // Serves until the context ends or the listener is closed, then closes the listener.
  // Connections already accepted go on until their peers close.
  void Run(const base::Context& ctx);

  // One connection, from classification to the start of its splice (exposed for tests).
  base::Status HandleConn(const base::Context& ctx, std::unique_ptr<base::Conn>& client);

  struct Peeked {
    std::string bytes;
    std::string host;
    int64_t port = 0;
  };
  // Reads the first bytes until they name a host, PeekTimeout passes or MaxPeekBytes are in.
  base::Result<Peeked> PeekAndClassify(base::Conn& client, std::string& read_so_far);

  const ShimConfig& Config() const { return cfg_; }

 private:
  base::Status SpliceViaUpstream(const base::Context& ctx, std::unique_ptr<base::Conn>& client,
                                 const std::string& first, int64_t port, const std::string& host);
  base::Status SpliceDirect(const base::Context& ctx, std::unique_ptr<base::Conn>& client, const std::string& first,
                            int64_t port, const std::string& host);
  base::Status SpliceDirectToIP(const base::Context& ctx, std::unique_ptr<base::Conn>& client,
                                const std::string& first, int64_t port, const std::string& host,
                                const base::IpAddr& ip);
  base::Result<std::unique_ptr<base::Conn>> DialOriginalDst(const base::Context& ctx, const base::Conn& client,
                                                            const std::string& host, int64_t port,
                                                            const base::IpAddr& ip);
  void StartSplice(const base::Context& ctx, std::unique_ptr<base::Conn>& client, std::unique_ptr<base::Conn> dst,
                   std::size_t first_bytes);

  ShimConfig cfg_;
  std::shared_ptr<const Engine> engine_;
  std::shared_ptr<ConnListener> listener_;
  std::shared_ptr<ConnInfoSource> redir_;
};

}  // namespace corvane::daemon::policy
