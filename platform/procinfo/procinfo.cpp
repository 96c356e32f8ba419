/*
 * Finds the process behind a local TCP connection. A netlink sock_diag request looks up one socket
 * by its exact four-tuple and returns its inode, owner and state. Scans of the proc root then look
 * for a descriptor link reading "socket:[inode]", or read exe links to map executables to pids.
 * The proc root is shared, mutex-guarded state that tests can redirect. Every readlink goes
 * through ReadLink, so LinksRead reports what the scans cost.
 */
#include "platform/procinfo/procinfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/net.h"
#include "base/syserror.h"

namespace corvane::procinfo {

namespace {

// Guards g_proc_root. Readers take a copy through ProcRoot, so a concurrent SetProcRootForTesting
// cannot change the string during a scan.
std::mutex g_root_mu;
std::string g_proc_root = "/proc";

// Relaxed ordering is enough because only the total is read; the count orders no other data.
std::atomic<uint64_t> g_links_read{0};

ssize_t ReadLink(const std::string& path, char* buf, std::size_t size) {
  g_links_read.fetch_add(1, std::memory_order_relaxed);
  return ::readlink(path.c_str(), buf, size);
}

// readlink does not NUL-terminate, so the length is compared before the bytes. For inode 4711 the
// wanted text is "socket:[4711]" (13 bytes). Even a 20-digit inode gives 29 bytes, which fits in
// 64, and a longer target cannot match.
bool IsSocketLink(const std::string& path, uint64_t inode) {
  std::string want = fmt::format("socket:[{}]", inode);
  char target[64];
  ssize_t n = ReadLink(path, target, sizeof target);
  return n > 0 && static_cast<std::size_t>(n) == want.size() && std::memcmp(target, want.data(), want.size()) == 0;
}

std::string ProcRoot() {
  std::lock_guard lock(g_root_mu);
  return g_proc_root;
}

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Only 4 bytes are written for IPv4. The rest of the array keeps the zeros from the request's
// value-initialisation.
void FillAddress(const base::IpAddr& ip, uint32_t out[4]) {
  std::memcpy(out, ip.bytes.data(), ip.v4 ? 4 : 16);
}

bool SameAddress(const base::IpAddr& ip, const uint32_t in[4]) {
  return std::memcmp(in, ip.bytes.data(), ip.v4 ? 4 : 16) == 0;
}

// Rejects the empty name and any entry with a non-digit, such as ".", "self" or "sys".
bool IsPid(const char* name) {
  if (*name == 0) return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Calls fn(pid) for every numeric entry of the proc root; stops when fn returns false.
template <class Fn>
void ForEachPid(Fn fn) {
  std::string root = ProcRoot();
  DIR* d = ::opendir(root.c_str());
  // When the root cannot be opened, fn is never called and callers see no processes.
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (!IsPid(e->d_name)) continue;
    long v = std::strtol(e->d_name, nullptr, 10);
    // Only digits reach here, so v is never negative. This skips pid 0 and values past INT32_MAX.
    if (v <= 0 || v > INT32_MAX) continue;
    if (!fn(static_cast<pid_t>(v))) break;
  }
  ::closedir(d);
}

}  // namespace

void SetProcRootForTesting(std::string root) {
  std::lock_guard lock(g_root_mu);
  // An empty root restores /proc.
  g_proc_root = root.empty() ? "/proc" : std::move(root);
}

base::Result<Endpoint> ParseEndpoint(std::string_view text) {
  auto hp = base::SplitHostPort(text);
  if (!hp) return base::Fail(hp.error());
  auto ip = base::ParseIp(hp->first);
  if (!ip) return base::Fail(ip.error());
  unsigned long port = 0;
  // A port longer than 5 digits is refused before the loop, so the accumulated value stays far
  // below unsigned long's range. For example, "70000" passes this check and then fails the 65535
  // test.
  if (hp->second.empty() || hp->second.size() > 5) return base::Fail(fmt::format("invalid port in {}", text));
  for (char c : hp->second) {
    if (c < '0' || c > '9') return base::Fail(fmt::format("invalid port in {}", text));
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) return base::Fail(fmt::format("invalid port in {}", text));
  return Endpoint{*ip, static_cast<uint16_t>(port)};
}

base::Result<TcpSocket> LookupTcpSocket(const Endpoint& local, const Endpoint& remote) {
  // One request names one address family, so a mixed pair cannot match any socket.
  if (local.ip.v4 != remote.ip.v4) return base::Fail("address families differ");
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return base::Fail(base::SysError("unable to open sock_diag socket", errno));
  // A 2-second receive timeout keeps recv from blocking without end if no answer comes.
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // The request has no NLM_F_DUMP flag, so it is a lookup of a single socket by the id below.
  // idiag_states of all ones accepts a socket in any state.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = local.ip.v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // Ports go in network byte order, as sock_diag compares them raw.
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  FillAddress(local.ip, msg.req.id.idiag_src);
  FillAddress(remote.ip, msg.req.id.idiag_dst);
  // With no cookie, the kernel matches on addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(base::SysError("unable to query sock_diag", errno));
  }
  // The buffer is aligned so that the nlmsghdr and payload casts below read aligned memory.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
  if (n < 0) return base::Fail(base::SysError("unable to read sock_diag answer", errno));
  // NLMSG_NEXT shrinks n as it walks the messages in the one datagram.
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      // An error message too short to hold nlmsgerr ends the walk, which yields "no sock_diag
      // answer".
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      // The kernel answers ENOENT when no socket has this id.
      if (err->error == -ENOENT) return base::Fail("no such socket");
      return base::Fail(base::SysError("sock_diag lookup failed", -err->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel may answer with a listener of the local port when no connection matches:
    // only an exact four-tuple counts.
    if (ntohs(m->id.idiag_sport) != local.port || ntohs(m->id.idiag_dport) != remote.port ||
        !SameAddress(local.ip, m->id.idiag_src) || !SameAddress(remote.ip, m->id.idiag_dst)) {
      return base::Fail("no such socket");
    }
    // The header notes that a connection in SYN_RECV reports inode 0. ProcessHoldsSocket and
    // DescriptorIsSocket refuse inode 0.
    return TcpSocket{.inode = m->idiag_inode, .uid = m->idiag_uid, .state = m->idiag_state};
  }
  return base::Fail("no sock_diag answer");
}

// Reads every descriptor link of the process until one matches, and each read counts toward
// LinksRead. A process that has gone, or whose fd folder cannot be opened, gives false.
bool ProcessHoldsSocket(pid_t pid, uint64_t inode) {
  if (pid <= 0 || inode == 0) return false;
  std::string dir = fmt::format("{}/{}/fd", ProcRoot(), pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] == '.') continue;
    if (IsSocketLink(dir + "/" + e->d_name, inode)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool DescriptorIsSocket(pid_t pid, int fd, uint64_t inode) {
  if (pid <= 0 || fd < 0 || inode == 0) return false;
  return IsSocketLink(fmt::format("{}/{}/fd/{}", ProcRoot(), pid, fd), inode);
}

uint64_t LinksRead() { return g_links_read.load(std::memory_order_relaxed); }

// Visits every process, even after a match. readdir order is unspecified, so the result is sorted.
std::vector<pid_t> SocketHolders(uint64_t inode) {
  std::vector<pid_t> out;
  ForEachPid([&](pid_t pid) {
    if (ProcessHoldsSocket(pid, inode)) out.push_back(pid);
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Stops at the first match in readdir order, which need not be the lowest pid.
pid_t FirstSocketHolder(uint64_t inode) {
  pid_t found = 0;
  ForEachPid([&](pid_t pid) {
    if (!ProcessHoldsSocket(pid, inode)) return true;
    found = pid;
    return false;
  });
  return found;
}

base::Result<std::string> Executable(pid_t pid) {
  std::string link = fmt::format("{}/{}/exe", ProcRoot(), pid);
  std::string buf(4096, '\0');
  ssize_t n = ReadLink(link, buf.data(), buf.size());
  if (n < 0) {
    // errno is saved at once because formatting the message may change it.
    int e = errno;
    return base::Fail(base::SysError(fmt::format("unable to read {}", link), e));
  }
  // A result that fills the whole 4096-byte buffer may have been cut, so it is refused rather than
  // returned short.
  if (static_cast<std::size_t>(n) == buf.size()) return base::Fail(fmt::format("{}: path too long", link));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::vector<pid_t> ProcessesByExecutable(std::string_view path) {
  std::vector<pid_t> out;
  ForEachPid([&](pid_t pid) {
    auto exe = Executable(pid);
    // Matches the link text exactly. Processes whose exe link cannot be read are skipped.
    if (exe && *exe == path) out.push_back(pid);
    return true;
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvane::procinfo
