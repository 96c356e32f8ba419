/*
 * Finds where redirected traffic was going before it reached one of our sockets. Stream asks the
 * accepted socket itself through the IPv4 or IPv6 original-destination option. Datagram builds a
 * ctnetlink get request by hand with AttrWriter, keyed on the reply tuple from our local endpoint
 * to the peer, and sends it on a netlink socket that Conntrack opens on first use and keeps. It
 * then hands the matching answer to libnetfilter_conntrack, which reads out the original-direction
 * destination. FromSockaddr, ToSockaddr, LocalOf and PeerOf convert between Endpoint and socket
 * addresses for both paths, and a mutex serialises Datagram's use of the socket and its sequence
 * counter.
 */
#include "platform/origdst/origdst.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
// After the libc headers: the kernel's netfilter headers lean on them.
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/syserror.h"

namespace corvane::origdst {
namespace {

// ip6_tables.h does not mix with the libc headers; its option number is stable ABI.
constexpr int kIp6tSoOriginalDst = 80;

// IPv6 addresses get brackets so the colon before the port cannot be read as part of the address,
// e.g. fd53::1 with port 53 gives [fd53::1]:53.
std::string Text(const Endpoint& e) {
  return e.ip.v4 ? fmt::format("{}:{}", e.ip.String(), e.port) : fmt::format("[{}]:{}", e.ip.String(), e.port);
}

// Appends netlink attributes, each padded to four bytes.
class AttrWriter {
 public:
  explicit AttrWriter(std::vector<char>& buf) : buf_(buf) {}

  void Put(uint16_t type, const void* data, std::size_t len) {
    nlattr a{};
    // nla_len counts the header and the payload but not the padding: a 2-byte port gives 4 + 2 =
    // 6, and Pad then adds two zero bytes so the next attribute starts on a four-byte boundary.
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + len);
    a.nla_type = type;
    Append(&a, sizeof a);
    Append(data, len);
    Pad();
  }
  // Starts a nested attribute; End closes it with its final length.
  std::size_t Begin(uint16_t type) {
    // Returns an offset rather than a pointer, because later Appends may reallocate the vector and
    // move its bytes.
    std::size_t at = buf_.size();
    nlattr a{};
    a.nla_type = static_cast<uint16_t>(type | NLA_F_NESTED);
    Append(&a, sizeof a);
    return at;
  }
  void End(std::size_t at) {
    // The nested length spans this header and every attribute written since Begin, padding
    // included; nla_len is the first field of nlattr, so copying to the start offset sets it.
    auto len = static_cast<uint16_t>(buf_.size() - at);
    std::memcpy(buf_.data() + at, &len, sizeof len);
  }

 private:
  void Append(const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    buf_.insert(buf_.end(), p, p + len);
  }
  void Pad() { buf_.resize(NLA_ALIGN(buf_.size()), '\0'); }

  std::vector<char>& buf_;
};

// Keeps one netlink socket for the object's lifetime and a counter that tags each request, so its
// answer can be told apart from answers to earlier requests.
class Conntrack final : public Lookup {
 public:
  Conntrack() = default;
  ~Conntrack() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Result<Endpoint> Datagram(const Endpoint& local, const Endpoint& peer) override {
    // The reply tuple puts both addresses into one family's attributes, so a pair of mixed
    // families cannot be expressed.
    if (local.ip.v4 != peer.ip.v4) return base::Fail("address families differ");
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
      // Made on first use, in the network namespace of the thread that made the lookup's
      // owner; a failure is tried again at the next lookup.
      fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
      if (fd_ < 0) return base::Fail(base::SysError("unable to open conntrack socket", errno));
      // The one-second receive timeout bounds each recv, so a lost answer ends in a failure
      // instead of holding the mutex indefinitely.
      timeval tv{.tv_sec = 1, .tv_usec = 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Each request takes the next number under the lock; only answers carrying this number are
    // accepted below.
    const uint32_t seq = ++seq_;
    // The message starts as a zeroed netlink header followed by the nfnetlink family header, and
    // the attributes are appended after them.
    std::vector<char> msg(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), '\0');
    auto* nlh = reinterpret_cast<nlmsghdr*>(msg.data());
    // The type packs the ctnetlink subsystem into the high byte and the get command into the low
    // byte; without NLM_F_DUMP the kernel answers with a single entry or an error.
    nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = seq;
    auto* nfg = reinterpret_cast<nfgenmsg*>(msg.data() + NLMSG_HDRLEN);
    nfg->nfgen_family = local.ip.v4 ? AF_INET : AF_INET6;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = 0;

    // The reply direction of the redirected flow runs from our socket back to the sender.
    AttrWriter w(msg);
    // The tuple nests an ip part and a proto part; each End runs after its children so its length
    // covers them, and the outer tuple closes last.
    std::size_t tuple = w.Begin(CTA_TUPLE_REPLY);
    std::size_t ip = w.Begin(CTA_TUPLE_IP);
    const std::size_t alen = local.ip.v4 ? 4 : 16;
    w.Put(local.ip.v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC, local.ip.bytes.data(), alen);
    w.Put(local.ip.v4 ? CTA_IP_V4_DST : CTA_IP_V6_DST, peer.ip.bytes.data(), alen);
    w.End(ip);
    std::size_t proto = w.Begin(CTA_TUPLE_PROTO);
    uint8_t num = IPPROTO_UDP;
    w.Put(CTA_PROTO_NUM, &num, 1);
    // The ports are written in network byte order, as ctnetlink expects them.
    uint16_t sport = htons(local.port), dport = htons(peer.port);
    w.Put(CTA_PROTO_SRC_PORT, &sport, 2);
    w.Put(CTA_PROTO_DST_PORT, &dport, 2);
    w.End(proto);
    w.End(tuple);
    // The total length is set only once every attribute is in, through a freshly taken header
    // pointer, because the vector may have moved while it grew.
    reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_len = static_cast<uint32_t>(msg.size());

    // A zeroed netlink address (pid 0) sends the request to the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return base::Fail(base::SysError("unable to query conntrack", errno));
    }
    // The buffer is aligned for nlmsghdr so the headers can be read in place.
    alignas(nlmsghdr) char buf[16384];
    // Answers to earlier lookups that timed out may still be queued: skip other sequences.
    for (int round = 0; round < 16; ++round) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::SysError("unable to read conntrack answer", errno));
      }
      // NLMSG_OK and NLMSG_NEXT walk the datagram message by message while shrinking n, so a
      // truncated trailing message ends the walk.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return base::Fail("short conntrack error");
          auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          // Netlink carries errors negated; ENOENT means that no tracked flow matches the reply
          // tuple, and it is reported apart from other errors.
          if (err->error == -ENOENT) return base::Fail("no connection tracking entry");
          return base::Fail(base::SysError("conntrack lookup failed", -err->error));
        }
        // The low byte is the ctnetlink command; a matching entry comes back typed as a new-entry
        // message even in answer to a get.
        if ((h->nlmsg_type & 0xFF) != IPCTNL_MSG_CT_NEW) continue;
        return Parse(h, local.ip.v4);
      }
    }
    // Reached when 16 reads held only other sequences or messages that are not entries.
    return base::Fail("no conntrack answer");
  }

  base::Result<Endpoint> Stream(int fd) override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto local = LocalOf(fd);
    if (!local) return base::Fail(local.error());
    // The local address's family picks the option level. A dual-stack socket bound to an
    // IPv4-mapped address reads as IPv4 through FromSockaddr, so it is asked with the IPv4 option.
    int rc = local->ip.v4 ? ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len)
                          : ::getsockopt(fd, SOL_IPV6, kIp6tSoOriginalDst, &ss, &len);
    if (rc != 0) return base::Fail(base::SysError("unable to read the original destination", errno));
    auto e = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!e) return base::Fail("unreadable original destination");
    return *e;
  }

 private:
  // Takes the original-direction destination, which is where the sender aimed before the redirect.
  // out stays a failure unless both the destination port and the address of the asked family are
  // present, and ct is destroyed on every path.
  static base::Result<Endpoint> Parse(const nlmsghdr* h, bool v4) {
    nf_conntrack* ct = nfct_new();
    if (ct == nullptr) return base::Fail("out of memory");
    base::Result<Endpoint> out = base::Fail("unreadable conntrack entry");
    if (nfct_nlmsg_parse(h, ct) >= 0 && nfct_attr_is_set(ct, ATTR_ORIG_PORT_DST) > 0) {
      Endpoint e;
      e.ip.v4 = v4;
      const auto attr = v4 ? ATTR_ORIG_IPV4_DST : ATTR_ORIG_IPV6_DST;
      if (nfct_attr_is_set(ct, attr) > 0) {
        std::memcpy(e.ip.bytes.data(), nfct_get_attr(ct, attr), v4 ? 4 : 16);
        e.port = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
        out = e;
      }
    }
    nfct_destroy(ct);
    return out;
  }

  std::mutex mu_;
  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace

std::string Endpoint::String() const { return Text(*this); }

std::optional<Endpoint> FromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  // Each family needs at least the length of its full structure, so a truncated address is refused
  // rather than read past len.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    e.ip.v4 = true;
    std::memcpy(e.ip.bytes.data(), &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    e.port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      e.ip.v4 = true;
      std::memcpy(e.ip.bytes.data(), reinterpret_cast<const uint8_t*>(&in6->sin6_addr) + 12, 4);
    } else {
      std::memcpy(e.ip.bytes.data(), &in6->sin6_addr, 16);
    }
    return e;
  }
  return std::nullopt;
}

socklen_t ToSockaddr(const Endpoint& e, sockaddr_storage& out) {
  // out is cleared first so that fields left unset, such as the IPv6 flow info and scope id, are
  // zero; the length returned matches the family written.
  out = {};
  if (e.ip.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(e.port);
    std::memcpy(&in->sin_addr, e.ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(e.port);
  std::memcpy(&in6->sin6_addr, e.ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

base::Result<Endpoint> LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails for sockets outside AF_INET and AF_INET6, e.g. a Unix socket, through the FromSockaddr
  // check below.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(base::SysError("getsockname", errno));
  }
  auto e = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!e) return base::Fail("not an internet socket");
  return *e;
}

base::Result<Endpoint> PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(base::SysError("getpeername", errno));
  }
  auto e = FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!e) return base::Fail("not an internet socket");
  return *e;
}

// Opens no socket yet; the first Datagram call does that.
std::unique_ptr<Lookup> NewConntrack() { return std::make_unique<Conntrack>(); }

}  // namespace corvane::origdst
