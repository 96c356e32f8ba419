#include "extension/dnsproxy/provider.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <tuple>
#include <unordered_map>

#include "base/accept.h"
#include "base/net.h"
#include "base/syserror.h"
#include "internal/logging/log.h"

namespace corvane::extension::dnsproxy {

using dns::DNSMessage;

namespace {

constexpr std::size_t kMaxDatagram = 65536;
constexpr int kBatch = 16;

std::string Errno(int err) { return base::SysError("", err).Message().substr(2); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

LogFunc DefaultLog() {
  return [](LogLevel level, std::string_view message) {
    logging::Attrs attrs = {{"category", "dns"}};
    switch (level) {
      case LogLevel::kDebug:
        logging::Debug(message, attrs);
        break;
      case LogLevel::kNotice:
        logging::Info(message, attrs);
        break;
      case LogLevel::kError:
        logging::Error(message, attrs);
        break;
    }
  };
}

base::Result<Sockets> OpenSockets(const std::vector<std::string>& addresses, uint16_t port) {
  // With port 0 the UDP socket picks the port and the TCP listener takes the same; when that
  // is taken for TCP, try another.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Sockets s;
    s.port = port;
    bool retry = false;
    base::Status st = base::Ok();
    for (const auto& text : addresses) {
      auto ip = base::ParseIp(text);
      if (!ip) {
        st = base::Fail(ip.error());
        break;
      }
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = ::socket(ip->v4 ? AF_INET : AF_INET6, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          st = base::Fail(base::SysError("socket", errno));
          break;
        }
        (type == SOCK_DGRAM ? s.udp : s.tcp).push_back(fd);
        int one = 1;
        if (!ip->v4) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len = origdst::ToSockaddr({*ip, s.port}, ss);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
          retry = port == 0 && errno == EADDRINUSE && s.port != 0;
          st = base::Fail(base::Wrap(base::SysError("bind", errno), fmt::format("unable to listen on {}", text)));
          break;
        }
        if (type == SOCK_STREAM && ::listen(fd, 128) != 0) {
          st = base::Fail(base::SysError("listen", errno));
          break;
        }
        if (s.port == 0) {
          auto local = origdst::LocalOf(fd);
          if (!local) {
            st = base::Fail(local.error());
            break;
          }
          s.port = local->port;
        }
      }
      if (!st) break;
    }
    if (st) return s;
    CloseSockets(s);
    if (!retry) return base::Fail(st.error());
  }
  return base::Fail("unable to find a port free for both UDP and TCP");
}

void CloseSockets(Sockets& s) {
  for (int& fd : s.udp) CloseFd(fd);
  for (int& fd : s.tcp) CloseFd(fd);
  s.udp.clear();
  s.tcp.clear();
}

// Where an answer goes: the proxy's socket that took the query, and the application.
struct ReplyTo {
  int fd = -1;
  origdst::Endpoint client;
};

// A query sent to a resolver and waiting for its answer.
struct Pending {
  uint64_t seq = 0;            // tells a reused key from the query that held it before
  std::string client_id;       // the two id bytes the application chose
  std::optional<DNSMessage> parsed;
  origdst::Endpoint resolver;  // only datagrams from here can answer
  ReplyTo reply;
  base::Clock::TimePoint deadline;
};

// One of the fixed upstream sockets: bound to a port of its own for the proxy's whole life.
struct UpstreamSocket {
  int fd = -1;
  uint32_t mark = 0;  // the mark it carries now
};

// The upstream task's wake-up: the one timer for the oldest query. The timer holds the
// mailbox weakly, so a timer that falls due after the proxy has gone does nothing.
struct Mailbox {
  std::mutex mu;
  bool timer_due = false;
  std::atomic<bool> timer_armed{false};
  int wake = -1;

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
};

// Upstream sockets per address family.
constexpr std::size_t kUpstreamSockets = 8;
// epoll tags: 0 the context, 1 the mailbox, then the upstream sockets.
constexpr uint64_t kFirstSocketTag = 2;

struct DNSProxyProvider::Impl {
  struct UdpSocket {
    int fd;
    origdst::Endpoint local;
  };

  Options opts;
  LogFunc log;
  base::Clock& clock;
  std::shared_ptr<origdst::Lookup> lookup;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  std::vector<UdpSocket> udp;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::atomic<std::size_t> in_flight{0};
  int epoll = -1;

  // Every query goes out on one of a few sockets that live as long as the proxy, IPv4 ones
  // first, then IPv6 ones. Their ports stay taken, so no application can send from a port
  // whose connection-tracking entry (made by the proxy's own, unredirected query) would carry
  // it past the redirect; a socket per query would leave thousands of such ports behind.
  // Answers are told apart by a random query id the proxy puts in place of the application's.
  std::vector<UpstreamSocket> upstream;
  std::size_t upstream_v4 = 0;  // how many of them are IPv4
  std::mutex pending_mu;
  std::unordered_map<uint32_t, Pending> pending;  // by socket index << 16 | id
  std::deque<std::tuple<base::Clock::TimePoint, uint32_t, uint64_t>> by_deadline;  // in sending order
  uint64_t next_seq = 1;
  std::size_t next_socket = 0;

  std::mutex relays_mu;
  std::condition_variable relays_cv;
  std::map<DNSTCPRelay*, std::shared_ptr<DNSTCPRelay>> relays;
  std::size_t relay_threads = 0;
  uint64_t relays_started = 0;

  base::Task udp_task, upstream_task, accept_task;

  explicit Impl(Options o)
      : opts(std::move(o)),
        log(opts.log ? opts.log : DefaultLog()),
        clock(opts.clock != nullptr ? *opts.clock : base::SystemClock()),
        lookup(opts.lookup ? opts.lookup : std::shared_ptr<origdst::Lookup>(origdst::NewConntrack())) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }

  ~Impl() {
    for (auto& u : upstream) CloseFd(u.fd);
    CloseFd(mailbox->wake);
    CloseFd(epoll);
    CloseSockets(opts.sockets);
  }

  std::optional<std::string> LocalAnswer(const DNSMessage& m) {
    if (m.is_response) return std::nullopt;
    if (!opts.managed_hosts->HasManagedHosts()) return std::nullopt;
    if (m.name == kCanaryName) return m.NegativeAnswer(dns::kRcodeNXDomain);
    if (m.type == dns::kTypeHTTPS && opts.managed_hosts->Matches(m.name)) {
      log(LogLevel::kDebug, "answering NODATA for the HTTPS record of " + m.name);
      return m.NegativeAnswer(dns::kRcodeNoError);
    }
    return std::nullopt;
  }

  void RecordAnswer(std::string_view bytes) {
    auto m = DNSMessage::Parse(bytes);
    if (!m || !m->is_response || m->addresses.empty()) return;
    opts.direct_addresses->Record(m->name, m->addresses, static_cast<double>(m->min_ttl));
  }

  void SendAnswer(const ReplyTo& to, std::string_view answer) {
    sockaddr_storage ss{};
    socklen_t len = origdst::ToSockaddr(to.client, ss);
    if (::sendto(to.fd, answer.data(), answer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      log(LogLevel::kDebug, "unable to write dns answer: " + Errno(errno));
    }
  }

  // ---- UDP: queries from applications ----

  void HandleDatagram(const UdpSocket& s, std::string_view bytes, const origdst::Endpoint& client) {
    auto resolver = lookup->Datagram(s.local, client);
    if (!resolver || *resolver == s.local) {
      // Not redirected by the steering (sent to the proxy itself) or not tracked: there is
      // no resolver to relay to.
      log(LogLevel::kError, fmt::format("dropping dns query with no host endpoint: {} ({})", client.String(),
                                        resolver ? "sent to the proxy itself" : resolver.error().Message()));
      return;
    }
    auto parsed = DNSMessage::Parse(bytes);
    if (parsed) {
      if (auto answer = LocalAnswer(*parsed)) {
        SendAnswer({s.fd, client}, *answer);
        return;
      }
    }
    if (in_flight.load() >= opts.max_upstream_queries) {
      log(LogLevel::kDebug, "dropping dns query: too many queries are waiting for a resolver");
      return;
    }
    Send(bytes, std::move(parsed), *resolver, {s.fd, client});
  }

  void UdpLoop() {
    std::vector<pollfd> fds;
    fds.push_back({ctx.Fd(), POLLIN, 0});
    for (const auto& s : udp) fds.push_back({s.fd, POLLIN, 0});
    std::vector<char> bufs(static_cast<std::size_t>(kBatch) * kMaxDatagram);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage addrs[kBatch];
    std::chrono::milliseconds backoff{0};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        log(LogLevel::kError, "unable to wait for dns queries: " + Errno(errno));
        return;
      }
      if (ctx.Done()) return;
      for (std::size_t k = 1; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        const UdpSocket& s = udp[k - 1];
        // A few batches per socket and round, so one busy socket cannot starve the others.
        for (int round = 0; round < 4; ++round) {
          for (int i = 0; i < kBatch; ++i) {
            iov[i] = {bufs.data() + static_cast<std::size_t>(i) * kMaxDatagram, kMaxDatagram};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &addrs[i];
            msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
          }
          int n = ::recvmmsg(s.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            // Out of memory or buffers and the like: the socket stays served after a pause.
            log(LogLevel::kError, "unable to read dns queries: " + Errno(errno));
            backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
            ctx.WaitFor(backoff);
            break;
          }
          backoff = std::chrono::milliseconds(0);
          for (int i = 0; i < n; ++i) {
            auto client = origdst::FromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]), msgs[i].msg_hdr.msg_namelen);
            if (!client) continue;
            std::string_view bytes(static_cast<const char*>(iov[i].iov_base), msgs[i].msg_len);
            HandleDatagram(s, bytes, *client);
          }
          if (n < kBatch) break;
        }
      }
    }
  }

  // ---- Upstream: a few sockets for every forwarded query, read by one task ----

  // Opens the upstream sockets of one family; none when the family is not available here.
  base::Status OpenUpstream(int family) {
    for (std::size_t i = 0; i < kUpstreamSockets; ++i) {
      int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        if (i == 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) return base::Ok();
        return base::Fail(base::SysError("unable to open a dns upstream socket", errno));
      }
      if (family == AF_INET6) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      }
      // A port of its own on every address (the wildcard), taken for as long as we run.
      sockaddr_storage ss{};
      ss.ss_family = static_cast<sa_family_t>(family);
      const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        int err = errno;
        ::close(fd);
        return base::Fail(base::SysError("unable to bind a dns upstream socket", err));
      }
      upstream.push_back({fd, 0});
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kFirstSocketTag + upstream.size() - 1;
      if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        return base::Fail(base::SysError("unable to wait for dns answers", errno));
      }
    }
    return base::Ok();
  }

  static uint16_t RandomId() {
    uint16_t id = 0;
    while (::getrandom(&id, sizeof id, 0) != sizeof id) {
    }
    return id;
  }

  // Sends one query upstream; the upstream task takes the answer.
  void Send(std::string_view query, std::optional<DNSMessage> parsed, const origdst::Endpoint& resolver,
            const ReplyTo& reply) {
    auto fail = [&](const std::string& why) { log(LogLevel::kDebug, "unable to send dns query upstream: " + why); };
    if (resolver.port == 0) return;  // no valid port: no answer
    if (query.size() < 2) return fail("the query has no id");
    const std::size_t first = resolver.ip.v4 ? 0 : upstream_v4;
    const std::size_t count = resolver.ip.v4 ? upstream_v4 : upstream.size() - upstream_v4;
    if (count == 0) return fail("no upstream socket for the address family");

    std::string out(query);
    std::size_t index;
    uint32_t key;
    uint64_t seq;
    {
      std::lock_guard lock(pending_mu);
      index = first + next_socket++ % count;
      do {
        const uint16_t id = RandomId();
        out[0] = static_cast<char>(id >> 8);
        out[1] = static_cast<char>(id & 0xff);
        key = static_cast<uint32_t>(index) << 16 | id;
      } while (pending.count(key) != 0);
      seq = next_seq++;
      const auto deadline = clock.Now() + opts.upstream_timeout;
      pending.emplace(key, Pending{seq, std::string(query.substr(0, 2)), std::move(parsed), resolver, reply, deadline});
      by_deadline.emplace_back(deadline, key, seq);
      in_flight.store(pending.size());
      UpstreamSocket& u = upstream[index];
      // Our own query must not be steered back to us; the mark may be set after the start.
      if (const uint32_t mark = base::DialMark(); mark != u.mark) {
        if (!base::ApplyDialMark(u.fd)) {
          pending.erase(key);
          in_flight.store(pending.size());
          return fail("unable to set the socket mark: " + Errno(errno));
        }
        u.mark = mark;
      }
    }
    sockaddr_storage ss{};
    socklen_t len = origdst::ToSockaddr(resolver, ss);
    if (::sendto(upstream[index].fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      const int err = errno;
      std::lock_guard lock(pending_mu);
      if (auto it = pending.find(key); it != pending.end() && it->second.seq == seq) pending.erase(it);
      in_flight.store(pending.size());
      return fail(Errno(err));
    }
    if (!mailbox->timer_armed.exchange(true)) ArmTimer(opts.upstream_timeout);
  }

  void ArmTimer(base::Duration after) {
    std::weak_ptr<Mailbox> weak = mailbox;
    clock.Schedule(after, [weak] {
      if (auto mb = weak.lock()) {
        {
          std::lock_guard lock(mb->mu);
          mb->timer_due = true;
        }
        mb->Wake();
      }
    });
  }

  // On the timer: ends what has waited its time (no answer is written for it) and arms the
  // timer for the oldest query left.
  void ExpireQueries() {
    {
      std::lock_guard lock(mailbox->mu);
      if (!mailbox->timer_due) return;
      mailbox->timer_due = false;
    }
    const auto now = clock.Now();
    std::lock_guard lock(pending_mu);
    while (!by_deadline.empty()) {
      auto [deadline, key, seq] = by_deadline.front();
      auto it = pending.find(key);
      const bool live = it != pending.end() && it->second.seq == seq;
      if (live && deadline > now) break;
      if (live) pending.erase(it);
      by_deadline.pop_front();
    }
    in_flight.store(pending.size());
    if (by_deadline.empty()) {
      // A query sent from here on arms a new timer.
      mailbox->timer_armed = false;
    } else {
      ArmTimer(std::get<0>(by_deadline.front()) - now);
    }
  }

  // Takes the query a datagram from `from` on socket `index` answers, if any: the id must be
  // one we sent there, to that resolver, and a parsed query's answer must be a response to the
  // same name and type. Anything else is dropped and the query waits on.
  std::optional<Pending> Match(std::size_t index, std::string_view content, const origdst::Endpoint& from) {
    if (content.size() < 2) return std::nullopt;
    const uint16_t id = static_cast<uint16_t>(static_cast<uint8_t>(content[0]) << 8 | static_cast<uint8_t>(content[1]));
    const uint32_t key = static_cast<uint32_t>(index) << 16 | id;
    std::lock_guard lock(pending_mu);
    auto it = pending.find(key);
    if (it == pending.end() || !(it->second.resolver == from)) return std::nullopt;
    if (const auto& q = it->second.parsed) {
      auto a = DNSMessage::Parse(content);
      if (!a || !a->is_response || a->name != q->name || a->type != q->type) return std::nullopt;
    }
    Pending p = std::move(it->second);
    pending.erase(it);
    in_flight.store(pending.size());
    return p;
  }

  void ReadAnswers(std::size_t index, std::vector<char>& buf) {
    // A bound on datagrams per wake-up, so that a resolver flooding a socket with mismatched
    // answers cannot hold the task.
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = ::recvfrom(upstream[index].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) return;  // nothing more for now; errors of one exchange are no answer
      auto from = origdst::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      if (!from) continue;
      std::string answer(buf.data(), static_cast<std::size_t>(n));
      auto p = Match(index, answer, *from);
      if (!p) continue;
      answer.replace(0, 2, p->client_id);
      RecordAnswer(answer);
      SendAnswer(p->reply, answer);
    }
  }

  void UpstreamLoop() {
    std::vector<char> buf(kMaxDatagram);
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(epoll, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        log(LogLevel::kError, "unable to wait for dns answers: " + Errno(errno));
        break;
      }
      bool done = false;
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = evs[i].data.u64;
        if (tag == 0) {
          done = true;
        } else if (tag == 1) {
          uint64_t v;
          (void)!::read(mailbox->wake, &v, sizeof v);
          ExpireQueries();
        } else {
          ReadAnswers(static_cast<std::size_t>(tag - kFirstSocketTag), buf);
        }
      }
      if (done || ctx.Done()) break;
    }
    std::lock_guard lock(pending_mu);
    pending.clear();
    by_deadline.clear();
    in_flight.store(0);
  }

  // ---- TCP: one relay per flow ----

  base::Result<std::unique_ptr<base::SocketConn>> AcceptOne(const base::Context& c, std::size_t& next) {
    std::vector<pollfd> fds;
    fds.push_back({c.Fd(), POLLIN, 0});
    for (int fd : opts.sockets.tcp) fds.push_back({fd, POLLIN, 0});
    for (;;) {
      if (c.Done()) return base::Fail(*c.Err());
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::SysError("poll", errno));
      }
      if (fds[0].revents != 0) return base::Fail(*c.Err());
      // Take turns between the listeners.
      for (std::size_t k = 0; k + 1 < fds.size(); ++k) {
        std::size_t idx = 1 + (next + k) % (fds.size() - 1);
        if (fds[idx].revents == 0) continue;
        int fd = ::accept4(fds[idx].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return base::Fail(base::SysError("accept", errno));
        }
        next = idx;
        return std::make_unique<base::SocketConn>(fd);
      }
    }
  }

  void AcceptLoop() {
    std::size_t next = 0;
    base::RetryingAcceptor acceptor([this, &next](const base::Context& c) { return AcceptOne(c, next); },
                                    [this](const base::Error& e) {
                                      log(LogLevel::kError, "unable to accept a dns tcp flow: " + e.Message());
                                    });
    for (;;) {
      auto conn = acceptor.Accept(ctx);
      if (ctx.Done()) return;
      if (!conn) {
        // Not a passing shortage, yet the listeners must keep serving: pause and go on.
        log(LogLevel::kError, "unable to accept a dns tcp flow: " + conn.error().Message());
        ctx.WaitFor(std::chrono::seconds(1));
        continue;
      }
      HandleFlow(std::move(*conn));
    }
  }

  void HandleFlow(std::unique_ptr<base::SocketConn> conn) {
    const std::string description = fmt::format("tcp {} -> {}", conn->RemoteAddr(), conn->LocalAddr());
    auto local = origdst::LocalOf(conn->Fd());
    auto resolver = lookup->Stream(conn->Fd());
    if (!local || !resolver || *resolver == *local || resolver->port == 0) {
      log(LogLevel::kError, "closing dns tcp flow with no destination: " + description);
      return;
    }
    std::lock_guard lock(relays_mu);
    if (relays.size() >= opts.max_tcp_relays) {
      log(LogLevel::kDebug, "closing dns tcp flow: too many flows are being relayed: " + description);
      return;
    }
    auto relay = std::make_shared<DNSTCPRelay>(
        std::move(conn), *resolver, log,
        [this](std::string_view query) -> std::optional<std::string> {
          auto m = DNSMessage::Parse(query);
          if (!m) return std::nullopt;
          return LocalAnswer(*m);
        },
        [this](std::string_view answer) { RecordAnswer(answer); },
        DNSTCPRelay::Options{.clock = &clock, .idle_timeout = opts.tcp_idle_timeout});
    relay->SetOnTeardown([this](DNSTCPRelay& r) {
      std::lock_guard l(relays_mu);
      relays.erase(&r);
    });
    relays.emplace(relay.get(), relay);
    ++relay_threads;
    ++relays_started;
    auto st = base::Task::TryDetached(
        [this, relay] {
          relay->Run(ctx);
          std::lock_guard l(relays_mu);
          relays.erase(relay.get());
          --relay_threads;
          relays_cv.notify_all();
        },
        base::kSmallStack, "dns-tcp");
    if (!st) {
      relays.erase(relay.get());
      --relay_threads;
      log(LogLevel::kError, "unable to relay dns tcp flow: " + st.error().Message());
    }
  }
};

DNSProxyProvider::DNSProxyProvider(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

base::Result<std::unique_ptr<DNSProxyProvider>> DNSProxyProvider::New(Options opts) {
  if (opts.managed_hosts == nullptr || opts.direct_addresses == nullptr) {
    CloseSockets(opts.sockets);
    return base::Fail("the dns proxy needs the managed hosts and the direct-address cache");
  }
  std::unique_ptr<DNSProxyProvider> p(new DNSProxyProvider(std::move(opts)));
  Impl& m = *p->impl_;
  for (int fd : m.opts.sockets.udp) {
    auto local = origdst::LocalOf(fd);
    if (!local) return base::Fail(base::Wrap(local.error(), "unable to read the dns socket's address"));
    m.udp.push_back({fd, *local});
  }
  m.mailbox->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (m.mailbox->wake < 0 || m.epoll < 0 || m.ctx.Fd() < 0) {
    return base::Fail(base::SysError("unable to set up the dns proxy", errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(m.epoll, EPOLL_CTL_ADD, m.ctx.Fd(), &ev);
  ev.data.u64 = 1;
  ::epoll_ctl(m.epoll, EPOLL_CTL_ADD, m.mailbox->wake, &ev);
  if (auto st = m.OpenUpstream(AF_INET); !st) return base::Fail(st.error());
  m.upstream_v4 = m.upstream.size();
  if (auto st = m.OpenUpstream(AF_INET6); !st) return base::Fail(st.error());

  auto up = base::Task::TryStart([&m] { m.UpstreamLoop(); }, 0, "dns-upstream");
  if (!up) return base::Fail(up.error());
  m.upstream_task = std::move(*up);
  if (!m.udp.empty()) {
    auto t = base::Task::TryStart([&m] { m.UdpLoop(); }, 0, "dns-udp");
    if (!t) return base::Fail(t.error());
    m.udp_task = std::move(*t);
  }
  if (!m.opts.sockets.tcp.empty()) {
    auto t = base::Task::TryStart([&m] { m.AcceptLoop(); }, 0, "dns-tcp-accept");
    if (!t) return base::Fail(t.error());
    m.accept_task = std::move(*t);
  }
  return p;
}

DNSProxyProvider::~DNSProxyProvider() {
  impl_->cancel();
  if (impl_->udp_task.Joinable()) impl_->udp_task.Join();
  if (impl_->accept_task.Joinable()) impl_->accept_task.Join();
  if (impl_->upstream_task.Joinable()) impl_->upstream_task.Join();
  std::unique_lock lock(impl_->relays_mu);
  impl_->relays_cv.wait(lock, [this] { return impl_->relay_threads == 0; });
}

void DNSProxyProvider::StartProxy(const std::function<void(std::optional<base::Error>)>& done) {
  impl_->log(LogLevel::kNotice, "dns proxy started");
  if (done) done(std::nullopt);
}

void DNSProxyProvider::StopProxy(int reason, const std::function<void()>& done) {
  impl_->log(LogLevel::kNotice, fmt::format("dns proxy stopped (reason {})", reason));
  impl_->opts.direct_addresses->RemoveAll();
  if (done) done();
}

std::optional<std::string> DNSProxyProvider::LocalAnswer(const DNSMessage& query) { return impl_->LocalAnswer(query); }

void DNSProxyProvider::RecordAnswer(std::string_view answer) { impl_->RecordAnswer(answer); }

std::size_t DNSProxyProvider::PendingQueries() { return impl_->in_flight.load(); }

std::size_t DNSProxyProvider::ActiveRelays() {
  std::lock_guard lock(impl_->relays_mu);
  return impl_->relays.size();
}

uint64_t DNSProxyProvider::RelaysStarted() {
  std::lock_guard lock(impl_->relays_mu);
  return impl_->relays_started;
}

}  // namespace corvane::extension::dnsproxy
