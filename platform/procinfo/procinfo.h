// The process behind a TCP connection on this machine: the kernel's socket table (sock_diag)
// gives the socket's inode and owner, and /proc shows which process holds the socket and what
// executable it runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace corvane::procinfo {

// One end of a TCP connection.
struct Endpoint {
  base::IpAddr ip;
  uint16_t port = 0;
};

struct TcpSocket {
  uint64_t inode = 0;
  uid_t uid = 0;
  // The kernel's TCP state (TCP_ESTABLISHED ...). A connection still being set up (SYN_RECV)
  // reports neither inode nor owner.
  uint8_t state = 0;
};

// The socket whose local end is `local` and whose remote end is `remote`, matched exactly
// (addresses and ports). Fails when no such socket exists.
base::Result<TcpSocket> LookupTcpSocket(const Endpoint& local, const Endpoint& remote);

// Parses "1.2.3.4:80" / "[::1]:80" as a connection's address text gives it.
base::Result<Endpoint> ParseEndpoint(std::string_view text);

// Whether the process holds a descriptor for the socket inode.
bool ProcessHoldsSocket(pid_t pid, uint64_t inode);
// Whether the process's descriptor `fd` is the socket inode: one link read, whatever the
// process holds besides.
bool DescriptorIsSocket(pid_t pid, int fd, uint64_t inode);
// Processes holding the socket inode (every process is looked at).
std::vector<pid_t> SocketHolders(uint64_t inode);
// The first process found holding the socket inode, or 0.
pid_t FirstSocketHolder(uint64_t inode);

// The executable the process runs (/proc/<pid>/exe); fails for a vanished process or one we
// may not inspect.
base::Result<std::string> Executable(pid_t pid);
// Every process whose executable is exactly `path`, in ascending pid order.
std::vector<pid_t> ProcessesByExecutable(std::string_view path);

// How many /proc links this process has read so far (descriptors and executables): what the
// lookups above cost, for tests and benchmarks.
uint64_t LinksRead();

// Where /proc is (tests of the scanning logic point it at a fixture tree).
void SetProcRootForTesting(std::string root);

}  // namespace corvane::procinfo
