// The extension's DNS proxy. The steering redirects DNS (UDP and TCP port 53) to the sockets
// the proxy is given; the proxy
//   - answers two kinds of query itself, with an empty negative answer, while at least one
//     managed host pattern is set: the DNS-over-HTTPS canary name gets NXDOMAIN, and HTTPS
//     records (type 65) of managed hosts get NODATA;
//   - sends every other query unchanged to the resolver the application addressed (the
//     destination before the redirect, from the kernel's connection tracking), on sockets that
//     carry the agent's mark so that the steering leaves them alone, and writes the resolver's
//     answer back unchanged;
//   - hands the name, addresses and smallest TTL of every answer that passes through it to
//     the cache of direct addresses, before the application sees the answer.
//
// UDP queries are forwarded on a few upstream sockets per address family that keep their ports
// for the proxy's life, each query under a random id of the proxy's (the application's id goes
// back into the answer); one upstream task reads them all. Each TCP flow gets a DNSTCPRelay on
// a task of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "extension/dns/message.h"
#include "extension/dnsproxy/steering.h"
#include "extension/dnsproxy/tcprelay.h"
#include "platform/origdst/origdst.h"

namespace corvane::extension::dnsproxy {

// The browsers' DNS-over-HTTPS canary: an NXDOMAIN answer keeps them on the system resolver.
inline constexpr std::string_view kCanaryName = "use-application-dns.net";
inline constexpr std::chrono::seconds kUpstreamTimeout{5};

// Sockets for the steering to redirect DNS to: a UDP socket and a TCP listener on the same
// port for each address.
struct Sockets {
  std::vector<int> udp;
  std::vector<int> tcp;
  uint16_t port = 0;
};
// Binds "127.0.0.1" and "::1" style addresses at one port (0 picks a free one). IPv6 sockets
// take IPv6 only.
base::Result<Sockets> OpenSockets(const std::vector<std::string>& addresses, uint16_t port);
void CloseSockets(Sockets& s);

class DNSProxyProvider {
 public:
  struct Options {
    Sockets sockets;  // owned by the proxy from New on
    ManagedHostPatterns* managed_hosts = nullptr;     // must outlive the proxy
    DirectAddressCache* direct_addresses = nullptr;   // must outlive the proxy
    // The kernel's connection tracking when null.
    std::shared_ptr<origdst::Lookup> lookup;
    LogFunc log;                   // DefaultLog() when empty
    base::Clock* clock = nullptr;  // the system clock when null
    std::chrono::nanoseconds upstream_timeout = kUpstreamTimeout;
    std::chrono::nanoseconds tcp_idle_timeout = kTCPIdleTimeout;
    // Bounds on what strangers can make the proxy hold: queries waiting for a resolver and
    // TCP flows. Beyond them a query gets no answer and a flow is closed.
    std::size_t max_upstream_queries = 1024;
    std::size_t max_tcp_relays = 256;
  };

  // Starts serving the sockets.
  static base::Result<std::unique_ptr<DNSProxyProvider>> New(Options opts);
  // Stops serving, ends every relay and closes the sockets.
  ~DNSProxyProvider();
  DNSProxyProvider(const DNSProxyProvider&) = delete;
  DNSProxyProvider& operator=(const DNSProxyProvider&) = delete;

  // The service's start and stop of the DNS proxy. Stop forgets every direct address; flows
  // and relays in progress go on.
  void StartProxy(const std::function<void(std::optional<base::Error>)>& done);
  void StopProxy(int reason, const std::function<void()>& done);

  // The answer the proxy gives itself, or nothing when the query goes to the resolver.
  std::optional<std::string> LocalAnswer(const dns::DNSMessage& query);
  // Hands the addresses of a good answer to the cache of direct addresses.
  void RecordAnswer(std::string_view answer);

  // UDP queries waiting for a resolver's answer.
  std::size_t PendingQueries();
  // TCP flows being relayed now, and taken since the start.
  std::size_t ActiveRelays();
  uint64_t RelaysStarted();

  struct Impl;

 private:
  explicit DNSProxyProvider(Options opts);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::extension::dnsproxy
