// The local proxy's HTTP side: one task per accepted connection reads one request head and
// answers it. A CONNECT takes the connection over and hands it to the splicer; every other
// answer closes the connection after it.
#include <cerrno>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/syserror.h"
#include "daemon/internal/connector/handler.h"
#include "daemon/internal/policy/splice.h"
#include "internal/logging/log.h"

namespace corvane::daemon::connector {

using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderReadTimeout = 5s;
// Bounds on writing an answer to a client that does not read, and on the wait for a client
// that keeps sending after its answer.
constexpr auto kAnswerWriteTimeout = 10s;
constexpr auto kLingerTimeout = 2s;
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::string_view kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

std::chrono::system_clock::time_point After(std::chrono::nanoseconds d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// What the proxy reads out of a request's target.
struct RequestTarget {
  std::string host;  // host[:port]: the CONNECT target, an absolute URL's authority, or Host
  std::string path;  // without the query
};

RequestTarget ParseTarget(const base::RequestHead& req) {
  RequestTarget t;
  if (req.method == "CONNECT") {
    t.host = req.target;
    return t;
  }
  std::string_view target = req.target;
  if (auto sep = target.find("://"); sep != std::string_view::npos && target.front() != '/') {
    std::string_view rest = target.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    t.host.assign(authority);
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    path = path.substr(0, path.find_first_of("?#"));
    t.path = path.empty() ? "/" : std::string(path);
    return t;
  }
  t.host.assign(req.headers.Get("Host").value_or(""));
  t.path.assign(target.substr(0, target.find('?')));
  return t;
}

// The request's URL with scheme "https": an absolute URL keeps everything after its scheme;
// an origin-form target gets the Host value as authority.
std::string HttpsURL(const base::RequestHead& req, std::string_view host) {
  std::string_view target = req.target;
  if (auto sep = target.find("://"); sep != std::string_view::npos && target.front() != '/') {
    return "https" + std::string(target.substr(sep));
  }
  return fmt::format("https://{}{}", host, target);
}

void WriteAnswer(base::Conn& conn, int status, std::string_view content_type, std::string_view body,
                 std::optional<std::string> location = std::nullopt) {
  base::ResponseHead head;
  head.status = status;
  head.reason = base::StatusText(status);
  if (!content_type.empty()) {
    head.headers.Add("Content-Type", std::string(content_type));
    head.headers.Add("X-Content-Type-Options", "nosniff");
  }
  if (location) head.headers.Add("Location", *location);
  head.headers.Add("Content-Length", std::to_string(body.size()));
  head.headers.Add("Connection", "close");
  auto text = base::FormatResponseHead(head);
  if (!text) {
    logging::Error("Unable to write answer", {text.error()});
    return;
  }
  conn.SetWriteDeadline(After(kAnswerWriteTimeout));
  (void)conn.Write(*text + std::string(body));
}

// A plain-text body of one line.
void AnswerError(base::Conn& conn, int status, std::string_view msg) {
  WriteAnswer(conn, status, "text/plain; charset=utf-8", std::string(msg) + "\n");
}

// Ends the connection after an answer without losing it: a close with unread request bytes
// would reset the connection and could discard the answer before the client read it.
void LingeringClose(base::Conn& conn) {
  (void)conn.CloseWrite();
  conn.SetReadDeadline(After(kLingerTimeout));
  char buf[16384];
  for (std::size_t total = 0; total < kLingerBytes;) {
    auto n = conn.Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  conn.Close();
}

// Accept failures that pass: the process or the system ran out of something for a moment,
// or a client went away before its connection was taken.
bool Temporary(const base::Error& err) {
  switch (base::ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Connector::Handler::Serve() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto c = listener->Accept(life_ctx);
    if (!c) {
      if (base::Is(c.error(), base::ErrNetClosed()) || life_ctx.Done()) return;
      if (!Temporary(c.error())) {
        serve_errors.TrySend(c.error());
        return;
      }
      // One failed accept must not end the proxy: wait a little, longer each time.
      backoff = backoff.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      logging::Warn("Unable to accept connection", {{"retry", std::chrono::nanoseconds(backoff)}, c.error()});
      if (!base::Sleep(life_ctx, backoff)) return;
      continue;
    }
    backoff = 0ms;
    auto holder = std::make_shared<std::unique_ptr<base::SocketConn>>(std::move(*c));
    conn_tasks.Go([this, holder] { ServeConn(std::move(*holder)); }, "proxy-conn");
  }
}

bool Connector::Handler::CloseConns(bool graceful, std::chrono::nanoseconds grace) {
  std::unique_lock lock(conns_mu);
  closing = true;
  for (auto& [c, busy] : conns) {
    if (!graceful || !busy) c->Close();
  }
  if (!graceful) return true;
  if (conns_cv.wait_for(lock, grace, [&] { return conns.empty(); })) return true;
  for (auto& [c, busy] : conns) c->Close();
  return false;
}

void Connector::Handler::ServeConn(std::unique_ptr<base::SocketConn> conn) {
  base::Conn* key = conn.get();
  {
    std::lock_guard lock(conns_mu);
    if (closing) return;
    conns[key] = false;
  }
  auto release = [this, key] {
    std::lock_guard lock(conns_mu);
    if (conns.erase(key) > 0) conns_cv.notify_all();
  };

  conn->SetReadDeadline(After(kHeaderReadTimeout));
  std::string buffered;
  auto req = base::ReadRequestHead(*conn, buffered);
  if (!req) {
    if (base::Is(req.error(), base::ErrHeadTooLarge())) {
      AnswerError(*conn, 431, "Request Header Fields Too Large");
    } else if (base::Is(req.error(), base::ErrMalformedHead())) {
      AnswerError(*conn, 400, "Bad Request");
    }
    release();
    conn->Close();
    return;
  }
  {
    std::lock_guard lock(conns_mu);
    if (auto it = conns.find(key); it != conns.end()) it->second = true;
  }
  conn->SetReadDeadline(std::nullopt);
  const bool taken = ServeHTTP(*req, conn, buffered);
  if (!taken) {
    release();
    LingeringClose(*conn);
  }
}

bool Connector::Handler::ServeHTTP(const base::RequestHead& req, std::unique_ptr<base::SocketConn>& conn,
                                   std::string& buffered) {
  const RequestTarget target = ParseTarget(req);
  const std::string& host = target.host;
  const std::string remote = conn->RemoteAddr();
  logging::Debug("ServeHTTP", {{"method", req.method}, {"host", host}, {"remote", remote}, {"url", req.target}});

  if (req.method == "GET" && target.path == kPACPath) {
    WriteAnswer(*conn, 200, "application/x-ns-proxy-autoconfig", BuildPAC(life_ctx));
    return false;
  }

  conntrack::Conn tracked = hub->Start(conntrack::kEntryProxy, remote);
  const base::Context ctx = conntrack::NewContext(life_ctx, tracked);
  conntrack::Target classified = TargetOf(host);
  if (auto st = RunEndpointPolicy(ctx, host); !st) {
    tracked.Classified(classified);
    tracked.Refuse(st.error());
    logging::Warn("Host is denied based on computed policy", {{"host", host}, st.error()});
    AnswerError(*conn, 403, st.error().Message());
    return false;
  }
  const bool managed = IsManaged(host);
  classified.decision = policy::ToString(managed ? policy::Action::kProxy : policy::Action::kDirect);
  tracked.Classified(classified);

  if (req.method == "CONNECT") return ServeConnect(ctx, tracked, host, managed, conn, buffered);

  // Our listener speaks plain HTTP only, so no request here came over TLS.
  if (!managed) {
    tracked.Refuse(base::MakeError(fmt::format("method {} is not supported", req.method)));
    AnswerError(*conn, 405,
                fmt::format("This server only supports the CONNECT method. got {} on {}", req.method, req.target));
    return false;
  }
  const std::string location = HttpsURL(req, host);
  tracked.Refuse(base::MakeError(fmt::format("redirected to {}", location)));
  WriteAnswer(*conn, 308, "", "", location);
  return false;
}

bool Connector::Handler::ServeConnect(const base::Context& ctx, conntrack::Conn tracked, std::string_view host,
                                      bool managed, std::unique_ptr<base::SocketConn>& conn, std::string& buffered) {
  auto hp = base::SplitHostPort(host);
  if (!hp) {
    tracked.Fail(hp.error());
    logging::Error("Unable to get the host", {{"host", host}, hp.error()});
    AnswerError(*conn, 500, fmt::format("unable to parse the host: {}", hp.error().Message()));
    return false;
  }
  if (opts.report_host) opts.report_host(hp->first);

  std::unique_ptr<base::Conn> upstream;
  if (managed) {
    auto c = DialUpstream(ctx, host);
    if (c) {
      upstream = std::move(*c);
    } else if (!base::Is(c.error(), ErrUpstreamUnavailable())) {
      tracked.Fail(c.error());
      logging::Error("Unable to dial to remote", {{"host", host}, c.error()});
      AnswerError(*conn, 500, c.error().Message());
      return false;
    }
  }
  if (!upstream) {  // not managed, or managed while paused
    logging::Info("Forwarding host", {{"host", host}, {"pause", Paused()}});
    auto done = tracked.Dial(conntrack::kRouteDirectHost, host);
    auto c = base::DialTcp(ctx, host);
    done(c ? std::nullopt : std::optional<base::Error>(c.error()));
    if (!c) {
      tracked.Fail(c.error());
      logging::Error("Unable to forward to remote", {{"host", host}, c.error()});
      AnswerError(*conn, 500, fmt::format("unable to forward dial to remote: {}", c.error().Message()));
      return false;
    }
    upstream = std::move(*c);
  }

  // The connection is ours from here on: a graceful shutdown of the server leaves it alone.
  {
    std::lock_guard lock(conns_mu);
    if (conns.erase(conn.get()) > 0) conns_cv.notify_all();
  }
  auto fail = [&](const base::Error& err, std::string_view msg) {
    conn->Close();
    upstream->Close();
    tracked.Fail(err);
    logging::Error(msg, {err});
    return true;
  };
  conn->SetWriteDeadline(After(kAnswerWriteTimeout));
  if (auto st = conn->Write(kEstablished); !st) return fail(st.error(), "Unable to report successful connection");
  conn->SetWriteDeadline(std::nullopt);
  // Bytes the client sent right behind its CONNECT (a TLS hello, say) go first.
  const uint64_t early = buffered.size();
  if (early > 0) {
    upstream->SetWriteDeadline(After(kAnswerWriteTimeout));
    if (auto st = upstream->Write(buffered); !st) return fail(st.error(), "Unable to forward early client bytes");
    upstream->SetWriteDeadline(std::nullopt);
  }
  policy::Splice(std::move(conn), std::move(upstream), tracked, early);
  return true;
}

}  // namespace corvane::daemon::connector
