// Where a redirected connection or datagram was going before the machine's traffic steering
// turned it to one of our local sockets.
//
// The steering redirects (NAT) in the kernel, so the original destination is in the kernel's
// connection tracking: for TCP the accepted socket's SO_ORIGINAL_DST gives it, for UDP a
// ctnetlink lookup by the reply direction (our socket's address to the sender's) does. Both
// need CAP_NET_ADMIN in the network namespace of the sockets.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/netaddr.h"

namespace corvane::origdst {

// One end of a flow: an address and a port.
struct Endpoint {
  base::IpAddr ip;
  uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
  // "1.2.3.4:53", "[::1]:53".
  std::string String() const;
};

// Endpoints from and to socket addresses. An IPv4-mapped IPv6 address reads as IPv4.
std::optional<Endpoint> FromSockaddr(const sockaddr* sa, socklen_t len);
socklen_t ToSockaddr(const Endpoint& e, sockaddr_storage& out);
// The address a socket is bound to, and the peer of a connected one.
base::Result<Endpoint> LocalOf(int fd);
base::Result<Endpoint> PeerOf(int fd);

class Lookup {
 public:
  virtual ~Lookup() = default;
  // The destination a datagram from `peer` had before it was redirected to `local`.
  virtual base::Result<Endpoint> Datagram(const Endpoint& local, const Endpoint& peer) = 0;
  // The destination an accepted TCP connection had before it was redirected to us.
  virtual base::Result<Endpoint> Stream(int accepted_fd) = 0;
};

// The kernel's connection tracking, looked up in the network namespace the lookup was made in.
// Thread-safe.
std::unique_ptr<Lookup> NewConntrack();

}  // namespace corvane::origdst
