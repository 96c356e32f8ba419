#include "platform/steering/linux.h"

// The C library's network headers go before the kernel's, which would clash with them.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "base/accept.h"
#include "base/file.h"
#include "base/splice.h"
#include "base/syserror.h"
#include "platform/procinfo/procinfo.h"

namespace corvane::steering {

namespace {

// Owners of the last flows, asked first.
constexpr std::size_t kRecentOwners = 8;

// The byte stream of a redirected connection. Closing a side with an error resets the
// connection, so the application sees it fail rather than end.
class LinuxTcpFlow final : public Flow {
 public:
  LinuxTcpFlow(std::shared_ptr<base::SocketConn> conn, OriginalDst dst, std::optional<SourceApp> source,
               std::shared_ptr<std::atomic<std::size_t>> live)
      : conn_(std::move(conn)), dst_(std::move(dst)), source_(std::move(source)), live_(std::move(live)) {}
  ~LinuxTcpFlow() override { live_->fetch_sub(1); }

  FlowKind Kind() const override { return FlowKind::kTcp; }
  std::optional<SourceApp> Source() const override { return source_; }
  std::pair<std::string, uint16_t> RemoteEndpoint() const override { return {dst_.text, dst_.port}; }
  void Open(Completion done) override { done(std::nullopt); }  // the kernel has connected it already
  std::shared_ptr<base::Conn> Stream() override { return conn_; }

  void CloseRead(const std::optional<base::Error>& err) override {
    if (err) return Abort();
    ::shutdown(conn_->Fd(), SHUT_RD);
  }
  void CloseWrite(const std::optional<base::Error>& err) override {
    if (err) return Abort();
    ::shutdown(conn_->Fd(), SHUT_WR);
  }

  const OriginalDst& Destination() const { return dst_; }

 private:
  void Abort() {
    if (aborted_.exchange(true)) return;
    // Disconnecting a TCP socket sends a reset and wakes whoever waits on it.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(conn_->Fd(), &unspec, sizeof unspec);
    conn_->Close();
  }

  std::shared_ptr<base::SocketConn> conn_;
  OriginalDst dst_;
  std::optional<SourceApp> source_;
  std::shared_ptr<std::atomic<std::size_t>> live_;
  std::atomic<bool> aborted_{false};
};

// While alive, sockets the calling thread makes belong to the flow's owner: per-user
// firewall rules (meta skuid/skgid, which read the socket's file-system identity) then judge
// a direct relay as the owner's own connection. The switch is per thread (raw system calls,
// not the C library's, which would change every thread), and capabilities such as the one
// that marks the socket stay.
class SocketOwner {
 public:
  explicit SocketOwner(const std::optional<SourceApp>& source) {
    if (!source || !source->uid || *source->uid == 0 || ::geteuid() != 0) return;
    gid_t gid = 0;
    if (!OwnerGroup(*source, gid)) return;
    old_gid_ = static_cast<gid_t>(::syscall(SYS_setfsgid, gid));
    old_uid_ = static_cast<uid_t>(::syscall(SYS_setfsuid, *source->uid));
    switched_ = true;
  }
  ~SocketOwner() {
    if (!switched_) return;
    ::syscall(SYS_setfsuid, old_uid_);
    ::syscall(SYS_setfsgid, old_gid_);
  }
  SocketOwner(const SocketOwner&) = delete;
  SocketOwner& operator=(const SocketOwner&) = delete;

 private:
  // The group the owner's sockets carry: the process's own file-system group when it is still
  // there, else the user's primary group.
  static bool OwnerGroup(const SourceApp& source, gid_t& gid) {
    if (source.pid > 0) {
      if (auto status = base::ReadFileNoFollow(fmt::format("/proc/{}/status", source.pid), 64 * 1024)) {
        std::istringstream lines(*status);
        for (std::string line; std::getline(lines, line);) {
          if (!line.starts_with("Gid:")) continue;
          std::istringstream ids(line.substr(4));
          unsigned long real = 0, effective = 0, saved = 0, fs = 0;
          if (ids >> real >> effective >> saved >> fs) {
            gid = static_cast<gid_t>(fs);
            return true;
          }
        }
      }
    }
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16 * 1024);
    if (::getpwuid_r(*source.uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    gid = pw.pw_gid;
    return true;
  }

  bool switched_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
};

// Sends a reset to a connection we will not serve.
void Refuse(base::SocketConn& conn) {
  linger l{1, 0};
  ::setsockopt(conn.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  conn.Close();
}

}  // namespace

base::Result<OriginalDst> OriginalDestination(const base::Conn& conn) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(conn.Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(base::SysError("getsockname", errno));
  }
  const bool v6 = ss.ss_family == AF_INET6;
  len = sizeof ss;
  ss = {};
  int rc = v6 ? ::getsockopt(conn.Fd(), SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len)
              : ::getsockopt(conn.Fd(), SOL_IP, SO_ORIGINAL_DST, &ss, &len);
  if (rc != 0) return base::Fail(base::SysError("unable to read the original destination", errno));
  OriginalDst out;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    out.ip.v4 = true;
    std::memcpy(out.ip.bytes.data(), &sin->sin_addr, 4);
    out.port = ntohs(sin->sin_port);
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    out.text = text;
  } else if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(out.ip.bytes.data(), &sin6->sin6_addr, 16);
    out.port = ntohs(sin6->sin6_port);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    out.text = text;
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      out.text += "%";
      out.text += ::if_indextoname(sin6->sin6_scope_id, name) ? std::string(name) : std::to_string(sin6->sin6_scope_id);
    }
  } else {
    return base::Fail(fmt::format("original destination of unknown family {}", ss.ss_family));
  }
  return out;
}

std::optional<SourceApp> SourceResolver::Resolve(const std::string& client_addr, const base::IpAddr& dst_ip,
                                                 uint16_t dst_port) {
  auto client = procinfo::ParseEndpoint(client_addr);
  if (!client) return std::nullopt;
  procinfo::Endpoint dst{dst_ip, dst_port};
  // A client of an IPv4-mapped address reached the IPv4 listener: the kernel files it as IPv4.
  auto sock = procinfo::LookupTcpSocket(*client, dst);
  if (!sock || sock->inode == 0) return std::nullopt;
  std::vector<pid_t> recent;
  {
    std::lock_guard lock(mu_);
    recent = recent_;
  }
  pid_t pid = 0;
  for (pid_t p : recent) {
    if (procinfo::ProcessHoldsSocket(p, sock->inode)) {
      pid = p;
      break;
    }
  }
  if (pid == 0) pid = procinfo::FirstSocketHolder(sock->inode);
  if (pid == 0) return SourceApp{.pid = -1, .path = "", .uid = sock->uid};
  {
    std::lock_guard lock(mu_);
    std::erase(recent_, pid);
    recent_.insert(recent_.begin(), pid);
    if (recent_.size() > kRecentOwners) recent_.resize(kRecentOwners);
  }
  auto exe = procinfo::Executable(pid);
  return SourceApp{.pid = pid, .path = exe ? *exe : "", .uid = sock->uid};
}

struct LinuxSteering::Shared {
  LinuxOptions opts;
  FlowHandler handler;
  mutable SourceResolver resolver;
  std::shared_ptr<std::atomic<std::size_t>> live = std::make_shared<std::atomic<std::size_t>>(0);

  void Error(std::string_view what) const {
    if (opts.on_error) opts.on_error(what);
  }

  void Relay(const std::shared_ptr<LinuxTcpFlow>& flow) const {
    const auto& dst = flow->Destination();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts.direct_dial_timeout);
    base::CancelOnExit guard(cancel);
    base::Result<std::unique_ptr<base::SocketConn>> upstream = base::Fail("not dialled");
    {
      // Only the dial: the splice's threads, started below, are root's again.
      SocketOwner owner(flow->Source());
      upstream = base::DialTcp(ctx, base::JoinHostPort(dst.text, dst.port));
    }
    if (!upstream) {
      flow->CloseRead(upstream.error());
      flow->CloseWrite(upstream.error());
      return;
    }
    // The flow stays alive (and counted) until the relay ends.
    base::Splice(std::make_unique<base::SharedConn>(flow->Stream()), std::move(*upstream),
                 [flow](const base::SpliceResult&) {});
  }

  void Handle(const std::shared_ptr<base::SocketConn>& conn) const {
    if (live->fetch_add(1) >= opts.max_flows) {
      live->fetch_sub(1);
      Refuse(*conn);
      return;
    }
    auto flow_live = live;  // released by the flow, or right here when there is none
    auto dst = OriginalDestination(*conn);
    if (!dst) {
      live->fetch_sub(1);
      Error(fmt::format("dropping connection from {}: {}", conn->RemoteAddr(), dst.error()));
      Refuse(*conn);
      return;
    }
    // Straight to our port, not redirected: relaying it would call ourselves.
    if (dst->port == opts.listen_port && base::JoinHostPort(dst->text, dst->port) == conn->LocalAddr()) {
      live->fetch_sub(1);
      Refuse(*conn);
      return;
    }
    auto source = resolver.Resolve(conn->RemoteAddr(), dst->ip, dst->port);
    if (source && source->pid == ::getpid()) {
      // One of our own connections came back: the mark did not hold. Never loop.
      live->fetch_sub(1);
      Error(fmt::format("dropping our own connection to {}: it was redirected back to us", dst->text));
      Refuse(*conn);
      return;
    }
    auto flow = std::make_shared<LinuxTcpFlow>(conn, std::move(*dst), std::move(source), std::move(flow_live));
    if (handler(flow)) return;
    Relay(flow);
  }
};

base::Result<std::unique_ptr<LinuxSteering>> LinuxSteering::New(LinuxOptions opts, FlowHandler handler) {
  {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return base::Fail(base::SysError("socket", errno));
    int rc = ::setsockopt(probe, SOL_SOCKET, SO_MARK, &opts.mark, sizeof opts.mark);
    int err = errno;
    ::close(probe);
    if (rc != 0) {
      return base::Fail(base::Wrap(base::SysError("setsockopt SO_MARK", err),
                                   "unable to mark our own connections (CAP_NET_ADMIN is needed)"));
    }
  }
  base::SetDialMark(opts.mark);
  if (auto st = RemoveTable(opts.table); !st) {
    return base::Fail(base::Wrap(st.error(), "unable to remove the steering rules left behind"));
  }
  std::unique_ptr<LinuxSteering> s(new LinuxSteering());
  auto v4 = base::ListenTcp(fmt::format("127.0.0.1:{}", opts.listen_port));
  if (!v4) return base::Fail(base::Wrap(v4.error(), "unable to listen for steered flows"));
  if (opts.listen_port == 0) opts.listen_port = (*v4)->Port();
  s->listeners_.push_back(std::move(*v4));
  // Without IPv6 on loopback only IPv4 is redirected.
  if (auto v6 = base::ListenTcp(fmt::format("[::1]:{}", opts.listen_port))) {
    s->listeners_.push_back(std::move(*v6));
    s->ipv6_ = true;
  }
  s->opts_ = opts;
  s->shared_ = std::make_shared<Shared>();
  s->shared_->opts = opts;
  s->shared_->handler = std::move(handler);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->cancel_ = cancel;
  LinuxSteering* raw = s.get();
  s->direct_task_ = base::Task::Start([raw] { raw->DirectLoop(); }, base::kSmallStack, "steer-direct");
  for (auto& ln : s->listeners_) {
    base::Listener* l = ln.get();
    auto shared = s->shared_;
    s->acceptors_.push_back(base::Task::Start(
        [l, shared, ctx] {
          base::RetryingAcceptor acceptor(*l, [&shared](const base::Error& e) {
            shared->Error(fmt::format("unable to accept a steered flow: {}", e));
          });
          for (;;) {
            auto conn = acceptor.Accept(ctx);
            if (!conn) return;  // closed, or a failure that will not pass
            auto c = std::shared_ptr<base::SocketConn>(std::move(*conn));
            // Each flow on its own task: a slow lookup or a silent peer holds up no other.
            // Without a thread this one flow is refused and the listener goes on.
            auto started =
                base::Task::TryDetached([shared, c] { shared->Handle(c); }, base::kSmallStack, "steer-flow");
            if (!started) {
              shared->Error(fmt::format("refusing a steered flow from {}: {}", c->RemoteAddr(), started.error()));
              Refuse(*c);
            }
          }
        },
        base::kSmallStack, "steer-accept"));
  }
  return s;
}

LinuxSteering::~LinuxSteering() {
  Stop();
  for (auto& t : acceptors_) t.Join();
  direct_task_.Join();
}

void LinuxSteering::SetTunnelNetworkSettings(NetworkSettings settings, Completion done) {
  std::optional<base::Error> err;
  {
    std::lock_guard lock(rules_mu_);
    if (stopped_.load()) {
      err = base::MakeError("steering has stopped");
    } else if (auto st = ApplyRuleset(settings, RulesetOptionsLocked(dns_port_)); !st) {
      err = st.error();
    } else {
      settings_ = std::move(settings);
    }
  }
  if (done) done(std::move(err));
}

base::Status LinuxSteering::RedirectDNS(uint16_t port) {
  std::lock_guard lock(rules_mu_);
  if (stopped_.load()) return base::Fail("steering has stopped");
  if (auto st = ApplyRuleset(settings_, RulesetOptionsLocked(port)); !st) return st;
  dns_port_ = port;
  return base::Ok();
}

RulesetOptions LinuxSteering::RulesetOptionsLocked(uint16_t dns_port) {
  RulesetOptions o{
      .table = opts_.table, .listen_port = opts_.listen_port, .mark = opts_.mark, .ipv6 = ipv6_, .dns_port = dns_port};
  // A new table holds the direct addresses still in force (changes still queued included: the
  // worker's later batch then finds them there, which adding again tolerates).
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(direct_mu_);
  for (const auto& [ip, expiry] : direct_) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count();
    if (left >= 1) o.direct.emplace_back(ip, left);
  }
  return o;
}

namespace {
// Entries the kernel's sets are told of at most; past it, expired ones are let go first.
constexpr std::size_t kMaxDirect = 16384;
}  // namespace

void LinuxSteering::AddDirect(const base::IpAddr& ip, std::chrono::seconds timeout) {
  if (timeout.count() < 1) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(direct_mu_);
  if (direct_stop_) return;
  // Still in the kernel for a while: its element is left to run out (elements cannot be
  // extended in place), and a later answer adds it again.
  if (auto it = direct_.find(ip); it != direct_.end() && it->second > now + std::chrono::seconds(1)) return;
  if (direct_.size() >= kMaxDirect) {
    std::erase_if(direct_, [now](const auto& kv) { return kv.second <= now; });
    if (direct_.size() >= kMaxDirect) return;  // the proxy still declines them one by one
  }
  direct_[ip] = now + timeout;
  direct_pending_.push_back({DirectChange::Kind::kAdd, ip, timeout.count()});
  ++direct_queued_;
  direct_cv_.notify_all();
}

void LinuxSteering::RemoveDirect(const base::IpAddr& ip) {
  std::lock_guard lock(direct_mu_);
  auto it = direct_.find(ip);
  if (it == direct_.end()) return;
  const bool live = it->second > std::chrono::steady_clock::now();
  direct_.erase(it);
  if (!live || direct_stop_) return;
  direct_pending_.push_back({DirectChange::Kind::kRemove, ip, 0});
  ++direct_queued_;
  direct_cv_.notify_all();
}

void LinuxSteering::FlushDirect() {
  std::lock_guard lock(direct_mu_);
  if (direct_stop_) return;
  direct_.clear();
  direct_pending_.clear();
  direct_pending_.push_back({DirectChange::Kind::kFlush, {}, 0});
  ++direct_queued_;
  direct_cv_.notify_all();
}

void LinuxSteering::SyncDirectForTesting() {
  std::unique_lock lock(direct_mu_);
  const uint64_t target = direct_queued_;
  direct_cv_.wait(lock, [&] { return direct_applied_ >= target || direct_stop_; });
}

void LinuxSteering::DirectLoop() {
  for (;;) {
    std::vector<DirectChange> batch;
    uint64_t upto = 0;
    {
      std::unique_lock lock(direct_mu_);
      direct_cv_.wait(lock, [&] { return direct_stop_ || !direct_pending_.empty(); });
      if (direct_stop_) return;
      batch.swap(direct_pending_);
      upto = direct_queued_;
    }
    // Flushes and additions go in one transaction; a removal alone, since one whose element
    // ran out in the kernel meanwhile fails.
    std::string script;
    std::vector<std::string> removals;
    for (const auto& c : batch) {
      const std::string_view set = c.ip.v4 ? kDirect4Set : kDirect6Set;
      switch (c.kind) {
        case DirectChange::Kind::kFlush:
          script += fmt::format("flush set inet {0} {1}\nflush set inet {0} {2}\n", opts_.table, kDirect4Set, kDirect6Set);
          break;
        case DirectChange::Kind::kAdd:
          script += fmt::format("add element inet {} {} {{ {} }}\n", opts_.table, set, DirectElement(c.ip, c.seconds));
          break;
        case DirectChange::Kind::kRemove:
          removals.push_back(fmt::format("delete element inet {} {} {{ {} }}\n", opts_.table, set, c.ip.String()));
          break;
      }
    }
    {
      // Never beside a rebuild of the table, and only into a table that is there.
      std::lock_guard rules(rules_mu_);
      const bool installed = !stopped_.load() && (dns_port_ != 0 || !settings_.included.empty());
      if (installed && !script.empty()) {
        if (auto st = nftables::RunScript(script); !st) {
          shared_->Error(fmt::format("unable to update the direct addresses: {}", st.error()));
        }
      }
      if (installed) {
        for (const auto& r : removals) (void)nftables::RunScript(r);
      }
    }
    std::lock_guard lock(direct_mu_);
    direct_applied_ = upto;
    direct_cv_.notify_all();
  }
}

void LinuxSteering::Stop() {
  {
    std::lock_guard lock(direct_mu_);
    direct_stop_ = true;
    direct_cv_.notify_all();
  }
  if (stopped_.exchange(true)) return;
  if (cancel_) cancel_();
  for (auto& l : listeners_) l->Close();
  std::lock_guard lock(rules_mu_);
  if (auto st = RemoveTable(opts_.table); !st) shared_->Error(fmt::format("unable to remove the steering rules: {}", st.error()));
}

}  // namespace corvane::steering
