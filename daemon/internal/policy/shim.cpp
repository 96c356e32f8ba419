/*
 * Serves connections the extension steers to the daemon. Run accepts each one and handles it on
 * its own detached task. HandleConn peeks the first bytes for a host name, looks up the flow's
 * original destination and process from the redirector, and asks the engine for a decision. Proxy
 * dials the gateway and falls back to a direct connection only when the upstream is unavailable;
 * Direct dials the original IP, or the host when no IP is known. Each path writes the peeked bytes
 * to the new connection before Splice joins the two ends, and each step is reported to the
 * conntrack record carried in the context.
 */
#include "daemon/internal/policy/shim.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/syserror.h"
#include "base/task.h"
#include "daemon/internal/policy/sniff.h"
#include "internal/logging/log.h"

namespace corvane::daemon::policy {

namespace {

constexpr int64_t kDefaultMaxPeekBytes = 32768;
constexpr std::chrono::milliseconds kDefaultPeekTimeout{1500};
constexpr int64_t kDefaultExcludeAddressTimeout = 3600;
// Bytes asked for by one read while peeking, and the peek buffer's first reservation.
constexpr std::size_t kPeekChunk = 4096;
constexpr std::chrono::seconds kDialTimeout{10};
// Budget for the first IPv6 attempt in DialOriginalDst before it falls back to IPv4 by host name;
// it is shorter than kDialTimeout, so a dead IPv6 route costs at most 5 s.
constexpr std::chrono::seconds kIPv6FirstTry{5};

std::string AddrText(const std::string& host, int64_t port) {
  return base::JoinHostPort(host, std::to_string(port));
}

bool IsV4Mapped(const base::IpAddr& ip) {
  if (ip.v4) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

// The address in its shortest form: an IPv4-mapped IPv6 address as IPv4.
base::IpAddr Unmap(const base::IpAddr& ip) {
  if (!IsV4Mapped(ip)) return ip;
  base::IpAddr v4;
  v4.v4 = true;
  for (int i = 0; i < 4; ++i) v4.bytes[i] = ip.bytes[12 + i];
  return v4;
}

// Turns a dial result into the optional error that a tracker's dial-completion callback takes:
// nullopt on success.
template <class T>
std::optional<base::Error> ErrOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

Shim::Shim(ShimConfig cfg, std::shared_ptr<const Engine> engine, std::shared_ptr<ConnListener> listener,
           std::shared_ptr<ConnInfoSource> redirector)
    : cfg_(std::move(cfg)), engine_(std::move(engine)), listener_(std::move(listener)), redir_(std::move(redirector)) {
  // Non-positive peek limits fall back to the defaults. ExcludeAddressTimeout is replaced only
  // when it is exactly 0, so a negative value passes through unchanged.
  if (cfg_.MaxPeekBytes <= 0) cfg_.MaxPeekBytes = kDefaultMaxPeekBytes;
  if (cfg_.PeekTimeout.count() <= 0) cfg_.PeekTimeout = kDefaultPeekTimeout;
  if (cfg_.ExcludeAddressTimeout == 0) cfg_.ExcludeAddressTimeout = kDefaultExcludeAddressTimeout;
  // Every later tracking call goes through cfg_.Hub, so it is never null after construction.
  if (cfg_.Hub == nullptr) cfg_.Hub = &conntrack::DefaultHub();
}

void Shim::Run(const base::Context& ctx) {
  logging::Info("Starting Shim", {{"ListenAddr", listener_->Addr()}});
  // The callback copies the shared pointer, so it holds the listener itself when the context ends
  // and closes it.
  auto listener = listener_;
  auto unregister = ctx.AfterDone([listener] {
    logging::Info("Stopping Shim");
    listener->Close();
  });
  try {
    std::chrono::milliseconds backoff{0};
    for (;;) {
      auto conn = listener_->Accept(ctx);
      if (!conn) {
        // Ending the context or closing the listener stops serving; any other accept error is
        // logged and retried after a pause.
        if (ctx.Done() || base::Is(conn.error(), base::ErrNetClosed())) break;
        logging::Error("Shim encountered error while trying to accept connection", {conn.error()});
        // A persistent failure must not spin; any success resets the pause.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        // Pauses run 5, 10, 20 and so on up to 640 ms, then stay at 1000 ms. A sleep cut short by
        // the context ends the loop.
        if (!base::Sleep(ctx, backoff)) break;
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      // The connection moves into a shared holder so the task's lambda can capture it by copy; the
      // task moves it out when it runs.
      auto holder = std::make_shared<std::unique_ptr<base::Conn>>(std::move(*conn));
      // Without a thread this one connection is refused (closed with its holder); the shim
      // goes on.
      auto started = base::Task::TryDetached(
          [this, ctx, holder] {
            std::unique_ptr<base::Conn> client = std::move(*holder);
            // Each connection gets its own tracking record, labelled with the client's remote
            // address, before any handling. HandleConn and the splice helpers find it again
            // through the context built from it.
            conntrack::Conn tracked = cfg_.Hub->Start("shim", client->RemoteAddr());
            base::Status s;
            try {
              s = HandleConn(conntrack::NewContext(ctx, tracked), client);
            } catch (const std::exception& e) {
              s = base::Fail(fmt::format("shim connection task failed: {}", e.what()));
            }
            if (!s) {
              // The client pointer is checked because a connection handed on to its splice is no
              // longer held here.
              if (client) client->Close();
              tracked.Fail(s.error());
              logging::Error("Unable to handle connection sent to shim", {s.error()});
            }
          },
          base::kSmallStack, "shim-conn");
      if (!started) logging::Error("Unable to handle connection sent to shim", {started.error()});
    }
  } catch (const std::exception& e) {
    logging::Error("Shim panic", {{"error", e.what()}, {"stacktrace", ""}});
  }
  // Removes the context callback and then closes the listener, so the listener is closed however
  // the loop ended.
  unregister();
  listener_->Close();
}

// Reads in chunks and reruns the sniffer over the whole buffer after each read, so the sniffer
// always sees every byte that has arrived.
base::Result<Shim::Peeked> Shim::PeekAndClassify(base::Conn& client, std::string& buf) {
  buf.clear();
  buf.reserve(kPeekChunk);
  auto deadline = std::chrono::system_clock::now() + cfg_.PeekTimeout;
  // A read deadline equal to the loop's own makes a blocked Read return when the peek time is up.
  client.SetReadDeadline(deadline);
  char scratch[kPeekChunk];
  // The size limit is checked before each read, so the buffer can pass MaxPeekBytes by up to one
  // chunk less a byte. For example, at 32767 bytes one more read can bring it to 36863.
  while (static_cast<int64_t>(buf.size()) < cfg_.MaxPeekBytes && std::chrono::system_clock::now() < deadline) {
    auto n = client.Read(std::span<char>(scratch, sizeof scratch));
    if (n && *n > 0) {
      buf.append(scratch, *n);
      if (auto found = SniffHost(buf, cfg_.SigningTestHost)) {
        if (LooksLikeHttp(buf)) {
          logging::Debug("tryHTTPHost found host", {{"h", found->raw}, {"host", found->host}, {"p", found->port}});
        } else {
          logging::Debug("tryTLSSNI found host", {{"h", found->raw}});
        }
        // The deadline is cleared before returning so that later reads by the splice are not cut
        // off by the peek time.
        client.SetReadDeadline(std::nullopt);
        return Peeked{buf, found->host, found->port};
      }
      // A whole request head without Host, or a whole ClientHello without a server name, is
      // the answer already: waiting out the peek time would only delay the flow.
      if (SniffComplete(buf)) break;
    }
    // A zero or failed read, including one that hit the deadline, ends the peek. A read with data
    // but no host and no complete head loops again.
    if (!n || *n == 0) break;  // deadline, end of stream or failure: the bytes were looked at
  }
  client.SetReadDeadline(std::nullopt);
  // On failure buf still holds every byte read, and HandleConn forwards those bytes on its direct
  // path.
  return base::Fail("shim: could not extract host (no Host header / SNI)");
}

base::Status Shim::HandleConn(const base::Context& ctx, std::unique_ptr<base::Conn>& client) {
  conntrack::Conn tracked = conntrack::FromContext(ctx);
  std::string first;
  // The peek comes before the metadata lookup; its bytes in `first` are needed on both the found
  // and the not-found paths.
  auto peeked = PeekAndClassify(*client, first);
  ConnInfo info;
  if (redir_) {
    // Without a redirector or an entry, info stays at its defaults: no IP, port 0 and an empty
    // process name.
    if (auto found = redir_->LookupConnInfo(*client)) info = *found;
  }
  std::optional<base::IpAddr> original_ip;
  // Unmapping lets a mapped destination print as IPv4 and take DialOriginalDst's single-dial IPv4
  // branch.
  if (info.IP) original_ip = Unmap(*info.IP);
  std::string ip_text = original_ip ? original_ip->String() : "";

  conntrack::Target target;
  target.original_ip = original_ip;
  target.original_port = info.Port;
  target.process = info.ProcessName;
  target.pid = info.PID;

  std::string host;
  // The error prefix captures host by reference, so failures after the assignment below name the
  // host, and earlier ones show it empty.
  auto wrap = [&](const base::Error& err) {
    return base::Fail(base::Errorf("host: '{}' ip: '{}' process: '{}': {}", host, ip_text, info.ProcessName, err));
  };

  if (!peeked) {
    int64_t port = info.Port != 0 ? info.Port : 0;
    target.port = port;
    target.decision = ToString(Action::kDirect);
    tracked.Classified(target);
    // With no host the flow can only go to the original IP, with whatever bytes were read. The
    // empty host name makes DialOriginalDst dial the IP alone.
    if (original_ip) {
      auto s = SpliceDirectToIP(ctx, client, first, info.Port, "", *original_ip);
      if (!s) return wrap(s.error());
      return base::Ok();
    }
    // With neither a host nor an original IP there is nothing to dial, so the flow fails with the
    // peek error.
    return wrap(base::Errorf("unable to peek and classify local: '{}' remote: '{}': {}", client->LocalAddr(),
                             client->RemoteAddr(), peeked.error()));
  }

  host = peeked->host;
  // The preamble's port wins over the one in the first bytes. For example, Host api.x:8080 with
  // original port 80 is dialed on port 80.
  int64_t port = info.Port != 0 ? info.Port : peeked->port;
  // Without an engine, every host is Direct.
  Action action = engine_ ? engine_->Decide(host) : Action::kDirect;
  target.host = host;
  target.port = port;
  target.decision = ToString(action);
  tracked.Classified(target);
  logging::Debug("Engine decision",
                 {{"host", host}, {"ip", ip_text}, {"process", info.ProcessName}, {"decision", target.decision}});

  if (action == Action::kProxy) {
    if (cfg_.ReportHost) cfg_.ReportHost(host);
    auto s = SpliceViaUpstream(ctx, client, peeked->bytes, port, host);
    if (s) return base::Ok();
    // Only the unavailable-upstream error falls through to a direct connection; any other upstream
    // failure fails the flow, and it is never sent direct.
    if (!base::Is(s.error(), ErrUpstreamUnavailable())) return wrap(s.error());
  }
  // Reached on Direct, or on Proxy with the upstream unavailable: the original IP is dialed when
  // known, otherwise the host name with the chosen port.
  base::Status s = original_ip ? SpliceDirectToIP(ctx, client, peeked->bytes, info.Port, host, *original_ip)
                               : SpliceDirect(ctx, client, peeked->bytes, port, host);
  if (!s) return wrap(s.error());
  return base::Ok();
}

void Shim::StartSplice(const base::Context& ctx, std::unique_ptr<base::Conn>& client, std::unique_ptr<base::Conn> dst,
                       std::size_t first_bytes) {
  // Splice is told how many of the flow's bytes the destination has already been sent.
  Splice(std::move(client), std::move(dst), conntrack::FromContext(ctx), first_bytes, cfg_.Splice);
}

base::Status Shim::SpliceViaUpstream(const base::Context& ctx, std::unique_ptr<base::Conn>& client,
                                     const std::string& first, int64_t port, const std::string& host) {
  conntrack::Conn tracked = conntrack::FromContext(ctx);
  // A missing dialer counts as an unavailable upstream: the attempt is recorded as declined, and
  // HandleConn goes direct.
  if (!cfg_.DialUpstream) {
    tracked.Declined("vantry", "no upstream configured");
    return base::Fail(ErrUpstreamUnavailable());
  }
  // The gateway is asked for the host name, not the original IP.
  std::string addr = AddrText(host, port);
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, kDialTimeout);
  // The timeout is released when the function returns, after the first bytes have been written.
  base::CancelOnExit release(cancel);
  auto up = cfg_.DialUpstream(dial_ctx, addr);
  if (!up) return base::Fail(base::Errorf("unable to dial upstream '{}': {}", addr, up.error()));
  // The peeked bytes go first so the destination sees the flow from its start. On failure the new
  // connection is closed here, since no splice owns it yet.
  if (auto w = (*up)->Write(first); !w) {
    (*up)->Close();
    return base::Fail(base::Errorf("unable to write first bytes to upstream: {}", w.error()));
  }
  logging::Debug("spliceViaUpstream called", {{"host", host}, {"port", port}});
  StartSplice(ctx, client, std::move(*up), first.size());
  return base::Ok();
}

base::Status Shim::SpliceDirect(const base::Context& ctx, std::unique_ptr<base::Conn>& client,
                                const std::string& first, int64_t port, const std::string& host) {
  std::string addr = AddrText(host, port);
  // Dial opens an attempt on the record and returns the callback that closes that attempt with the
  // dial's error, or with none.
  auto done = conntrack::FromContext(ctx).Dial("direct-host", addr);
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, kDialTimeout);
  auto dst = base::DialTcp(dial_ctx, addr);
  // The timeout bounds only the dial; it is released before the connection is used.
  cancel();
  done(ErrOf(dst));
  if (!dst) return base::Fail(base::Errorf("unable to dial tcp '{}': {}", addr, dst.error()));
  if (auto w = (*dst)->Write(first); !w) {
    (*dst)->Close();
    return base::Fail(base::Errorf("unable to write to first bytes to destination: {}", w.error()));
  }
  logging::Debug("spliceDirect called",
                 {{"host", host}, {"port", port}, {"local", (*dst)->LocalAddr()}, {"remote", (*dst)->RemoteAddr()}});
  StartSplice(ctx, client, std::move(*dst), first.size());
  return base::Ok();
}

base::Status Shim::SpliceDirectToIP(const base::Context& ctx, std::unique_ptr<base::Conn>& client,
                                    const std::string& first, int64_t port, const std::string& host,
                                    const base::IpAddr& ip) {
  auto dst = DialOriginalDst(ctx, *client, host, port, ip);
  if (!dst) return base::Fail(dst.error());
  // A silent client has no peeked bytes, so the write is skipped.
  if (!first.empty()) {
    if (auto w = (*dst)->Write(first); !w) {
      (*dst)->Close();
      return base::Fail(base::Errorf("unable to write first bytes to original dst: {}", w.error()));
    }
  }
  logging::Debug("spliceDirectToIP called", {{"host", host.empty() ? ip.String() : host},
                                             {"local", (*dst)->LocalAddr()},
                                             {"remote", (*dst)->RemoteAddr()}});
  StartSplice(ctx, client, std::move(*dst), first.size());
  return base::Ok();
}

base::Result<std::unique_ptr<base::Conn>> Shim::DialOriginalDst(const base::Context& ctx, const base::Conn& client,
                                                                const std::string& host, int64_t port,
                                                                const base::IpAddr& ip) {
  conntrack::Conn tracked = conntrack::FromContext(ctx);
  std::string a = AddrText(ip.String(), port);
  // Asks the redirector to leave this destination alone for ExcludeAddressTimeout seconds. It is
  // called only when the last dial attempt fails.
  auto exclude = [&] {
    if (redir_) redir_->ExcludeAddress(client, cfg_.ExcludeAddressTimeout);
  };
  bool host_is_ip = base::ParseIp(host).has_value();
  // A single dial to the IP is made when the IP is IPv4, when no host name is known to fall back
  // on, or when the host is itself an address literal.
  if (ip.v4 || host.empty() || host_is_ip) {
    auto done = tracked.Dial("direct-ip", a);
    auto [dial_ctx, cancel] = base::WithTimeout(ctx, kDialTimeout);
    auto c = base::DialTcp(dial_ctx, a);
    cancel();
    done(ErrOf(c));
    if (!c) {
      exclude();
      return base::Fail(base::Errorf("unable to dial original dst {}: {}", a, c.error()));
    }
    return std::unique_ptr<base::Conn>(std::move(*c));
  }

  // An IPv6 destination named by a host: try the address first, briefly.
  auto done = tracked.Dial("direct-ip", a);
  auto [v6_ctx, cancel_v6] = base::WithTimeout(ctx, kIPv6FirstTry);
  auto c = base::DialTcp(v6_ctx, a);
  // Measured before cancel_v6, which would make v6_ctx done anyway. A parent context that has
  // ended does not count as this try timing out.
  bool timed_out = !c && v6_ctx.Done() && !ctx.Done();
  cancel_v6();
  done(ErrOf(c));
  if (c) return std::unique_ptr<base::Conn>(std::move(*c));
  int err = base::ErrnoOf(c.error());
  // Only an unreachable network or host, or the 5 s try running out, falls back to IPv4. Any other
  // error, such as a refused connection, fails at once without asking for exclusion.
  bool unreachable = err == ENETUNREACH || err == EHOSTUNREACH || timed_out;
  if (ctx.Done() || !unreachable) return base::Fail(base::Errorf("unable to dial original dst {}: {}", a, c.error()));

  logging::Debug("IPv6 original dst unreachable, falling back to IPv4 by host",
                 {{"host", host}, {"ip", ip.String()}, {"port", port}, {"error", c.error().Message()}});
  std::string by_host = AddrText(host, port);
  auto done4 = tracked.Dial("direct-host", by_host);
  auto [v4_ctx, cancel_v4] = base::WithTimeout(ctx, kDialTimeout);
  // The fallback resolves the host name and dials over IPv4 only.
  auto c4 = base::DialTcp(v4_ctx, by_host, base::DialOptions{.family = AF_INET});
  cancel_v4();
  done4(ErrOf(c4));
  if (!c4) {
    exclude();
    return base::Fail(base::Errorf("unable to dial original dst {}: {} (IPv4 fallback to '{}': {})", a, c.error(),
                                   by_host, c4.error()));
  }
  return std::unique_ptr<base::Conn>(std::move(*c4));
}

}  // namespace corvane::daemon::policy
