#include <fmt/format.h>

#include "daemon/internal/policy/macosdriver/listener.h"
#include "platform/procinfo/procinfo.h"

namespace corvane::daemon::policy::macosdriver {

namespace {

bool IsLoopback(const base::IpAddr& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

base::Result<procinfo::Endpoint> LoopbackEndpoint(const std::string& addr, const char* which) {
  auto ep = procinfo::ParseEndpoint(addr);
  if (!ep || !IsLoopback(ep->ip)) {
    return base::Fail(fmt::format("connection {} address '{}' is not loopback tcp", which, addr));
  }
  return ep;
}

// Whether the process holds the peer's socket. The extension names its descriptor of the
// connection in the preamble, so one link read settles it whatever else the process holds;
// without that (or when it does not match) every descriptor of the process is looked at.
bool Holds(pid_t pid, uint64_t inode, int32_t peer_fd) {
  if (peer_fd >= 0 && procinfo::DescriptorIsSocket(pid, peer_fd, inode)) return true;
  return procinfo::ProcessHoldsSocket(pid, inode);
}

// The process runs the extension and holds the peer's socket.
bool IsExtensionHolding(pid_t pid, uint64_t inode, int32_t peer_fd, const std::string& path) {
  if (pid <= 0 || inode == 0 || !Holds(pid, inode, peer_fd)) return false;
  // The remembered process may have ended and its id gone to another program.
  auto exe = procinfo::Executable(pid);
  return exe && *exe == path;
}

}  // namespace

base::Status ExtensionPeerVerifier::Verify(const base::Conn& conn, int32_t peer_fd) {
  auto local = LoopbackEndpoint(conn.LocalAddr(), "local");
  if (!local) return base::Fail(local.error());
  auto remote = LoopbackEndpoint(conn.RemoteAddr(), "remote");
  if (!remote) return base::Fail(remote.error());

  // The peer's socket: its local end is our remote end and the other way round, matched
  // exactly in both addresses and ports.
  auto peer = procinfo::LookupTcpSocket(*remote, *local);
  uint64_t inode = peer ? peer->inode : 0;

  pid_t remembered;
  {
    std::lock_guard lock(mu_);
    remembered = pid_;
  }
  if (remembered != 0 && IsExtensionHolding(remembered, inode, peer_fd, path_)) return base::Ok();

  auto candidates = procinfo::ProcessesByExecutable(path_);
  if (candidates.empty()) return base::Fail("no running process matches the installed network extension");
  for (pid_t pid : candidates) {
    if (inode != 0 && Holds(pid, inode, peer_fd)) {
      std::lock_guard lock(mu_);
      pid_ = pid;
      return base::Ok();
    }
  }
  return base::Fail(fmt::format("connecting process (pid {}) is not the network extension for this socket", candidates.front()));
}

}  // namespace corvane::daemon::policy::macosdriver
