// Upstream dialing: every connection the agent carries to the gateway is opened here, on the
// tunnel when one is up, else through the gateway's CONNECT proxy. Failed dials are counted
// and start the daemon's health check when the gateway seems unreachable.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <charconv>

#include "base/net.h"
#include "base/syserror.h"
#include "base/tls.h"
#include "daemon/internal/connector/handler.h"
#include "internal/logging/log.h"

namespace corvane::daemon::connector {

using base::Fail;

// ---- failure counting ----

bool IsCancellation(const base::Error& err) {
  // Callers that gave up or ran out of time say nothing about the gateway, so CountFailure drops
  // these errors; the suffix test also catches cancellations that arrive only as message text.
  return base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded()) ||
         err.Message().ends_with("operation was canceled");
}

// Errors that point at the local network rather than the gateway, so Failed asks for a check at
// once instead of counting them.
bool IsNetworkDown(const base::Error& err) {
  if (base::IsDnsError(err)) return true;
  // The system's own numbers for permission denied, network unreachable and connection
  // aborted.
  switch (base::ErrnoOf(err)) {
    case EACCES:
    case ENETUNREACH:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

// Returns which health check, if any, this failure should start; the count and the probe flag are
// shared by all dialing tasks.
FailureCounter::Check FailureCounter::Failed(const base::Error& err) {
  if (IsNetworkDown(err)) {
    bool idle = false;
    // Only one network-down probe runs at a time: while probing_ is set, further network-down
    // failures start nothing and leave the count alone until ProbeEnded clears it.
    if (!probing_.compare_exchange_strong(idle, true)) return Check::kNone;
    count_.store(0);
    return Check::kNetworkDown;
  }
  // Each caller sees its own value. If two failures lift the count to the threshold and one past
  // it, only the later caller finds its own value still stored, so exactly one check starts.
  int64_t n = count_.fetch_add(1) + 1;
  // Only the caller that moves the count from what it saw back to 0 starts the check.
  if (n >= kThreshold && count_.compare_exchange_strong(n, 0)) return Check::kThreshold;
  return Check::kNone;
}

// A success takes one off the count and never goes below 0, so failures still reach the threshold
// when successes are fewer; the weak exchange reloads n on a lost race and tries again.
void FailureCounter::Succeeded() {
  int64_t n = count_.load();
  while (n > 0 && !count_.compare_exchange_weak(n, n - 1)) {
  }
}

void Connector::Handler::CountFailure(const base::Error& err) {
  // check_auth_func sees every failure, cancellations included; a true answer means the error
  // belongs to re-authentication and is not counted.
  if (opts.check_auth_func && opts.check_auth_func(err)) return;
  if (IsCancellation(err)) return;
  switch (failures.Failed(err)) {
    case FailureCounter::Check::kNone:
      return;
    case FailureCounter::Check::kThreshold:
      return StartHealthCheck(false);
    case FailureCounter::Check::kNetworkDown:
      return StartHealthCheck(true);
  }
}

void Connector::Handler::StartHealthCheck(bool network_down) {
  // Never in the dialing task: the check takes its time and the dial's caller waits.
  health_tasks.Go(
      [this, network_down] {
        // ProbeEnded runs even when the check is skipped; otherwise probing_ would stay set and no
        // later network-down failure could start a check.
        if (started.load() && opts.health_check_func) opts.health_check_func(main_ctx);
        if (network_down) failures.ProbeEnded();
      },
      "proxy-health");
}

// ---- dialing ----

base::Result<std::unique_ptr<base::Conn>> Connector::Handler::DialUpstream(const base::Context& ctx,
                                                                            std::string_view addr) {
  conntrack::Conn tracked = conntrack::FromContext(ctx);
  // While paused neither route is tried; the connection is recorded as declined.
  if (Paused()) {
    tracked.Declined(conntrack::kRouteVantry, "paused");
    return Fail(ErrUpstreamUnavailable());
  }
  conntrack::Conn::DialDone attempt;
  // The tunnel attempt is recorded only when tunnel_on is set, but the tunneler is asked in any
  // case and reports used false when it had no client.
  if (tunnel_on) attempt = tracked.Dial(conntrack::kRouteVantryTunnel, addr);
  TunnelDial td = tun->Dial(ctx, std::string(addr));
  base::Result<std::unique_ptr<base::Conn>> res;
  if (td.used) {
    // A tunnel dial that returns neither a connection nor an error still counts as failed.
    if (td.conn) res = std::move(td.conn);
    else res = Fail(td.err.value_or(base::MakeError("tunnel dial failed")));
  } else {
    // The unused tunnel attempt is closed as not connected before the CONNECT-proxy attempt is
    // recorded, so the record shows both routes.
    if (attempt) attempt(ErrNotConnected());
    attempt = tracked.Dial(conntrack::kRouteVantryConnect, addr);
    res = http_dialer->DialContext(ctx, "tcp", addr);
  }
  // The attempt ends with no error on success, or with the error of whichever route was used.
  if (attempt) attempt(res ? std::nullopt : std::optional<base::Error>(res.error()));
  logging::Info("Tunneling host", {{"host", addr}, {"tunnelEnabled", td.used}});
  if (!res) {
    CountFailure(res.error());
    return Fail(base::Errorf("unable to tunnel dial to remote (tunnelEnabled: {}): {}", td.used, res.error()));
  }
  failures.Succeeded();
  return res;
}

// ---- tracking ----

conntrack::Target TargetOf(std::string_view hostport) {
  // Without a port the whole string becomes the host. The port must be all decimal digits, else it
  // stays 0: "example.com:443" gives port 443, "example.com:44x" gives 0.
  conntrack::Target t;
  auto hp = base::SplitHostPort(hostport);
  if (!hp) {
    t.host.assign(hostport);
    return t;
  }
  t.host = hp->first;
  int64_t port = 0;
  const std::string& p = hp->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  t.port = (ec == std::errc() && end == p.data() + p.size()) ? port : 0;
  return t;
}

namespace {

// Returns the first entry with the given NID as UTF-8, or an empty string when the name, entry or
// conversion is missing; the buffer OpenSSL allocates is freed after copying.
std::string NameEntry(X509_NAME* name, int nid) {
  if (!name) return "";
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Returns the first DNS subject-alternative name, or an empty string; the decoded list is freed
// before returning.
std::string FirstDNSName(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return "";
  std::string out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && out.empty(); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Only the first peer certificate is parsed; when there is none or it fails to parse, only the
// handshake fields are filled. The subject falls back from the common name to the first DNS name,
// the issuer from common name to organization. timegm reads the expiry as UTC.
conntrack::TLSInfo TLSInfoOf(const pellib::tunnel::TLSResult& r) {
  conntrack::TLSInfo info;
  info.version = base::TlsVersionName(r.version);
  info.cipher_suite = base::TlsCipherSuiteName(r.cipher_suite);
  info.protocol = r.negotiated_protocol;
  info.server_name = r.server_name;
  info.implementation = r.implementation;
  if (r.peer_certificates.empty()) return info;
  const auto* der = reinterpret_cast<const unsigned char*>(r.peer_certificates.front().data());
  X509* cert = d2i_X509(nullptr, &der, static_cast<long>(r.peer_certificates.front().size()));
  if (!cert) return info;
  info.subject = NameEntry(X509_get_subject_name(cert), NID_commonName);
  if (info.subject.empty()) info.subject = FirstDNSName(cert);
  info.issuer = NameEntry(X509_get_issuer_name(cert), NID_commonName);
  if (info.issuer.empty()) info.issuer = NameEntry(X509_get_issuer_name(cert), NID_organizationName);
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) {
    info.not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  X509_free(cert);
  return info;
}

}  // namespace

pellib::tunnel::ConnectObserver TrackRemote(conntrack::Hub& hub) {
  return [&hub](const pellib::tunnel::ConnectInfo& info) -> std::shared_ptr<pellib::tunnel::ConnectTrace> {
    conntrack::Conn rec = hub.Start(conntrack::kEntryRemote, "");
    rec.Classified(TargetOf(info.addr));
    conntrack::Conn::DialDone attempt;
    // Only TCP and TLS modes record a dial attempt; the other modes end through Refuse in closed.
    if (info.dial_mode == pellib::tunnel::kDialModeTCP || info.dial_mode == pellib::tunnel::kDialModeTLS) {
      attempt = rec.Dial(info.proxied ? conntrack::kRouteUpstreamProxy : conntrack::kRouteDirectHost, info.addr);
    }
    struct Flags {
      std::atomic<bool> dialed{false};
      std::atomic<bool> failed{false};
    };
    auto flags = std::make_shared<Flags>();
    auto trace = std::make_shared<pellib::tunnel::ConnectTrace>();
    trace->dialed = [flags, attempt](std::chrono::nanoseconds, const std::optional<base::Error>& err) {
      flags->dialed.store(true);
      if (err) flags->failed.store(true);
      if (attempt) attempt(err);
    };
    trace->handshake = [flags, rec](const pellib::tunnel::TLSResult* r, std::chrono::nanoseconds,
                                    const std::optional<base::Error>& err) mutable {
      // failed follows the most recent step reported, so the handshake's outcome replaces the
      // dial's.
      flags->failed.store(err.has_value());
      if (!err && r) rec.Handshake(TLSInfoOf(*r));
    };
    trace->splicing = [rec](pellib::tunnel::ByteCounter counter) mutable {
      rec.Counting(std::move(counter));
      rec.Splicing();
    };
    // The close decides the record: with no dial seen, the pending attempt is finished with the
    // close error and the connection refused; a failed dial or handshake ends as Fail; otherwise
    // it finishes with the byte counts.
    trace->closed = [flags, rec, attempt](int64_t sent, int64_t received, const std::optional<base::Error>& err) mutable {
      if (!attempt) return rec.Refuse(err);
      if (!flags->dialed.load()) {
        attempt(err);
        return rec.Refuse(err);
      }
      if (flags->failed.load()) return rec.Fail(err);
      rec.Finish(sent, received, "", err);
    };
    return trace;
  };
}

}  // namespace corvane::daemon::connector
