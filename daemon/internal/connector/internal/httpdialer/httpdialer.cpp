/*
 * Dials a destination through an HTTP proxy with CONNECT. DialContext opens the proxy connection
 * through DialProxy, which uses TLS or plain TCP and is bounded by the optional connect timeout,
 * then writes a CONNECT head carrying basic credentials from the token function and reads the
 * answer head. A 407 with a matching Basic challenge is answered once on the same connection,
 * after its body has been drained through ReadCappedBody. Any other answer except 200 becomes an
 * error carrying a capped part of its body. Bytes read past the 200 head are handed on with the
 * connection, so the destination's stream stays whole.
 */
#include "daemon/internal/connector/internal/httpdialer/httpdialer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/httphead.h"
#include "pellib/tunnel/internal.h"
#include "pellib/tunnel/tunnel.h"
#include "pellib/vantry/vantry.h"

namespace corvane::daemon::connector::httpdialer {

using base::Fail;
using base::Ok;
using Clock = std::chrono::system_clock;

namespace {

// When a 407 carries this header with the value "true", the dial fails as unauthorized and the
// challenge is not answered.
constexpr std::string_view kRevokedHeader = "X-Token-Revoked";
// A refusal whose body contains this text is reported as the unauthorized error, with the body
// appended.
constexpr std::string_view kAuthnRejection = "(ostrel:authn): Unauthorized";

// Both responses return the same value, computed once, and the challenge text is ignored. A second
// challenge would therefore get the same credential.
class BasicAuth final : public ProxyAuthorization {
 public:
  BasicAuth(std::string username, std::string password)
      : value_(pellib::tunnel::Base64Encode(username + ":" + password)) {}
  std::string ChallengeResponse(std::string_view) const override { return value_; }
  std::string InitialResponse() const override { return value_; }
  std::string Type() const override { return "Basic"; }

 private:
  std::string value_;
};

// Compares bytes without regard to case. tolower gets the unsigned value, so bytes above 127 are
// never passed as negative ints.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Looks for the token in every value of the named header. Each value is split on commas and
// trimmed of spaces and tabs, so "Connection: Keep-Alive, close" matches "close".
bool HasToken(const base::Headers& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.Values(name)) {
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (EqualFold(t, token)) return true;
      // The last element has no comma after it. Without this break, remove_prefix(npos + 1) would
      // wrap to 0 and the loop would never end.
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool IsChunked(const base::ResponseHead& h) { return HasToken(h.headers, "Transfer-Encoding", "chunked"); }

// 1xx, 204 and 304 answers never carry a body, whatever their headers say.
bool NoBody(const base::ResponseHead& h) { return h.status / 100 == 1 || h.status == 204 || h.status == 304; }

// Whether the proxy means to close the connection after this answer: it says so, it speaks
// HTTP/1.0 without keep-alive, or its body can only end with the connection.
bool AsksToClose(const base::ResponseHead& h) {
  if (HasToken(h.headers, "Connection", "close")) return true;
  if (h.major == 1 && h.minor == 0 && !HasToken(h.headers, "Connection", "keep-alive")) return true;
  // With neither chunking nor a length, the body ends only when the connection closes, so the
  // connection cannot carry another request.
  return !NoBody(h) && !IsChunked(h) && !h.headers.Has("Content-Length");
}

// Reads the body of an answer, keeping at most `cap` bytes and reading at most one more: a
// proxy that sends without end cannot hold us. `over` tells that the body was longer; then
// the connection is not fit for another request.
struct CappedBody {
  std::string body;
  // Set by settle in ReadCappedBody when a byte beyond cap was read; the body is then cut back to
  // cap.
  bool over = false;
};

// Serves first the bytes that ReadResponseHead already pulled past the head, then reads the
// connection. It consumes buffered_ in place, so the caller's string shrinks as it is read.
class BodyReader {
 public:
  BodyReader(base::Conn& conn, std::string& buffered) : conn_(conn), buffered_(buffered) {}

  // Up to n bytes, from what was read ahead first; 0 at the end of the stream.
  base::Result<std::size_t> Some(char* out, std::size_t n) {
    if (!buffered_.empty()) {
      std::size_t k = std::min(n, buffered_.size());
      std::memcpy(out, buffered_.data(), k);
      buffered_.erase(0, k);
      return k;
    }
    // A read of 0 means end of stream, which Append and Line each act on.
    return conn_.Read(std::span<char>(out, n));
  }

  // Appends exactly n bytes (or to the end of the stream when !exact).
  base::Status Append(std::string& to, std::size_t n, bool exact) {
    char buf[4096];
    while (n > 0) {
      auto got = Some(buf, std::min(n, sizeof buf));
      if (!got) return Fail(got.error());
      // End of stream before n bytes is an error for a sized read, and the normal end for a body
      // that ends with the connection.
      if (*got == 0) return exact ? Fail(base::ErrUnexpectedEof()) : Ok();
      to.append(buf, *got);
      n -= *got;
    }
    return Ok();
  }

  // Reads one byte at a time so nothing beyond the newline is consumed. The trailing CR is
  // dropped, and a line over 4096 bytes fails.
  base::Result<std::string> Line() {
    std::string line;
    char c;
    for (;;) {
      auto n = Some(&c, 1);
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(base::ErrUnexpectedEof());
      if (c == '\n') break;
      if (line.size() >= 4096) return Fail("http_tunnel: chunk line too long");
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  base::Conn& conn_;
  std::string& buffered_;
};

// Parses a decimal or hexadecimal size; nullopt when malformed. Sizes above `max` come back
// as max + 1, so that no arithmetic on them can overflow.
std::optional<std::size_t> ParseSize(std::string_view s, int base_n, std::size_t max) {
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base_n == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base_n == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Once v passes max, later digits are still checked but no longer added. With max 65536,
    // "fffffffff" stops at 1048575 and comes back as 65537.
    if (v <= max) v = v * static_cast<std::size_t>(base_n) + static_cast<std::size_t>(d);
  }
  return std::min(v, max + 1);
}

// On an error `out` keeps what was read.
base::Status ReadCappedBody(base::Conn& conn, std::string& buffered, const base::ResponseHead& head, std::size_t cap,
                            CappedBody& out) {
  // Bodiless answers read nothing, so the stream stays at the next head.
  if (NoBody(head)) return Ok();
  BodyReader r(conn, buffered);
  // room leaves space for one byte past cap, so an oversized body shows itself by reaching cap + 1
  // bytes. With cap 65536, at most 65537 bytes are read.
  auto room = [&] { return cap + 1 - out.body.size(); };
  auto settle = [&] {
    out.over = out.body.size() > cap;
    if (out.over) out.body.resize(cap);
  };
  if (IsChunked(head)) {
    for (;;) {
      auto line = r.Line();
      if (!line) return Fail(line.error());
      std::string_view text = *line;
      // Drops chunk extensions after ';' and trailing blanks before parsing the hex size.
      text = text.substr(0, text.find(';'));  // chunk extensions
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
      auto size = ParseSize(text, 16, cap);
      if (!size) return Fail("http_tunnel: malformed chunk size");
      // A size of zero marks the last chunk; trailer fields follow.
      if (*size == 0) break;
      std::size_t take = std::min(*size, room());
      auto st = r.Append(out.body, take, true);
      settle();
      if (!st) return st;
      // Past the cap, the rest of the chunked body is left unread; over tells the caller that the
      // connection is unfit.
      if (out.over) return Ok();
      // Consumes the CRLF that ends the chunk data.
      if (auto crlf = r.Line(); !crlf) return Fail(crlf.error());
    }
    // Trailer fields up to the empty line.
    for (int i = 0; i < 100; ++i) {
      auto line = r.Line();
      if (!line) return Fail(line.error());
      if (line->empty()) return Ok();
    }
    // A trailer longer than 100 lines without its empty line is treated as malformed.
    return Fail("http_tunnel: too many trailer fields");
  }
  // Reads the declared size, but no more than room(). Content-Length 70000 with cap 65536 reads
  // 65537 bytes and sets over.
  if (auto cl = head.headers.Get("Content-Length")) {
    auto size = ParseSize(*cl, 10, cap);
    if (!size) return Fail("http_tunnel: malformed Content-Length");
    auto st = r.Append(out.body, std::min(*size, room()), true);
    settle();
    return st;
  }
  // With no framing, reading stops at the close or at cap + 1 bytes. A proxy that never closes
  // still ends the read once the body passes the cap.
  auto st = r.Append(out.body, room(), false);
  settle();
  return st;
}

// nullopt means no deadline, so b alone applies.
std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a, Clock::time_point b) {
  return a ? std::min(*a, b) : b;
}

}  // namespace

std::unique_ptr<ProxyAuthorization> NewBasicAuth(std::string username, std::string password) {
  return std::make_unique<BasicAuth>(std::move(username), std::move(password));
}

Option WithTLS(std::shared_ptr<const base::TlsConfig> tls) {
  return [tls = std::move(tls)](HTTPTunnel& t) {
    // A null config leaves tls_config_ unset, so New falls back to the system roots for an https
    // URL.
    if (tls) t.tls_config_ = tls;
  };
}

Option WithTokenFunc(std::function<std::string()> token_func) {
  return [f = std::move(token_func)](HTTPTunnel& t) { t.token_func_ = f; };
}

Option WithConnectionTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](HTTPTunnel& t) { t.connect_timeout_ = timeout; };
}

// Options run after the address is set and cannot change it. The system-root TLS config is loaded
// only when no option supplied one.
base::Result<HTTPTunnel> HTTPTunnel::New(std::string_view gateway_url, const std::vector<Option>& options) {
  HTTPTunnel t;
  if (!gateway_url.empty()) {
    auto u = pellib::tunnel::ParseURL(gateway_url);
    if (!u) return Fail(u.error());
    t.is_tls_ = u->scheme == "https";
    t.proxy_addr_ = u->host;
    // A bracketed IPv6 host has a port only after "]:", because the address itself contains
    // colons. "[::1]" gets ":443", while "[::1]:9443" is kept as it is.
    bool has_port = !u->host.empty() && u->host.front() == '[' ? u->host.find("]:") != std::string::npos
                                                                : u->host.find(':') != std::string::npos;
    if (!has_port && !u->host.empty()) t.proxy_addr_ += t.is_tls_ ? ":443" : ":8080";
  }
  for (const auto& opt : options) opt(t);
  if (t.is_tls_ && !t.tls_config_) {
    base::TlsOptions o;
    o.system_roots = true;
    auto cfg = base::TlsConfig::NewClient(o);
    if (!cfg) return Fail(base::Wrap(cfg.error(), "unable to load system roots"));
    t.tls_config_ = *cfg;
  }
  return t;
}

base::Result<std::unique_ptr<base::Conn>> HTTPTunnel::DialProxy(const base::Context& ctx) const {
  // An empty gateway would be the local machine's port: never dial that.
  if (proxy_addr_.empty()) return Fail("no gateway proxy address");
  base::Context dctx = ctx;
  base::CancelFunc cancel;
  // Without a positive connect timeout, dctx stays ctx and cancel stays empty.
  if (connect_timeout_.count() > 0) std::tie(dctx, cancel) = base::WithTimeout(ctx, connect_timeout_);
  base::CancelOnExit guard(cancel);
  base::Result<std::unique_ptr<base::Conn>> out;
  if (is_tls_) {
    auto c = base::DialTls(dctx, proxy_addr_, tls_config_);
    if (c) out = std::unique_ptr<base::Conn>(std::move(*c));
    else out = Fail(c.error());
  } else {
    auto c = base::DialTcp(dctx, proxy_addr_);
    if (c) out = std::unique_ptr<base::Conn>(std::move(*c));
    else out = Fail(c.error());
  }
  // Our own connect limit is a time-out of the network, not the caller giving up.
  if (!out && !ctx.Done() && dctx.Done() && base::Is(out.error(), base::ErrDeadlineExceeded())) {
    // Reports the error as a network timeout only when the caller's context is still live and the
    // derived context hit its deadline. ErrTimeout stays in the chain for callers that test for
    // it.
    return Fail(base::MakeError(fmt::format("dial {}: {}", proxy_addr_, base::ErrTimeout().Message()),
                                {base::ErrTimeout()}));
  }
  return out;
}

base::Result<std::unique_ptr<base::Conn>> HTTPTunnel::DialContext(const base::Context& ctx, std::string_view network,
                                                                  std::string_view addr) const {
  if (network != "tcp") return Fail(base::Errorf("unsupported network type '{}' (only 'tcp')", network));
  auto dialed = DialProxy(ctx);
  if (!dialed) return Fail(base::Errorf("http_tunnel: unable to dial proxy: {}", dialed.error()));
  std::unique_ptr<base::Conn> conn = std::move(*dialed);
  std::string buffered;

  // Runs the whole CONNECT exchange; any failure returned here closes the connection below.
  auto exchange = [&]() -> base::Status {
    const auto ctx_deadline = ctx.Deadline();
    // The caller's deadline bounds every write and read of the exchange; reads are narrowed
    // further below.
    conn->SetDeadline(ctx_deadline);
    // Every pending read or write fails at once when the caller gives up.
    base::CloseOnDone close_on_done(ctx, *conn);
    // The answer head must arrive within kExchangeTimeout even when the caller set no deadline.
    const auto head_deadline = Earliest(ctx_deadline, Clock::now() + kExchangeTimeout);

    std::unique_ptr<ProxyAuthorization> auth;
    // The token is fetched on each dial and sent as basic credentials with the user name "Bearer".
    if (token_func_) auth = NewBasicAuth("Bearer", token_func_());
    base::RequestHead req;
    req.method = "CONNECT";
    req.target.assign(addr);
    req.headers.Add("Host", std::string(addr));
    if (auth) req.headers.Add("Proxy-Authorization", auth->Type() + " " + auth->InitialResponse());

    // answered turns true after the first pass, so a 407 is answered at most once. A second 407
    // falls through to the refusal path.
    for (bool answered = false;; answered = true) {
      if (auto st = base::WriteRequestHead(*conn, req); !st) {
        return Fail(base::Errorf("http_tunnel: unable to write request: {}", st.error()));
      }
      // Set again before each head read, because a challenge round narrowed the deadline for its
      // body.
      conn->SetReadDeadline(head_deadline);
      auto resp = base::ReadResponseHead(*conn, buffered);
      if (!resp) return Fail(base::Errorf("http_tunnel: unable to read response: {}", resp.error()));

      if (resp->status == 407 && auth && !answered) {
        if (resp->headers.Get(kRevokedHeader).value_or("") == "true") return Fail(pellib::vantry::ErrUnauthorized());
        std::string challenge(resp->headers.Get("Proxy-Authenticate").value_or(""));
        // The challenge must name the same scheme followed by a space, as in "Basic realm=...".
        // "Negotiate" fails here.
        if (challenge.find(auth->Type() + " ") == std::string::npos) {
          return Fail(fmt::format("http_tunnel: expected auth type '{}', got: '{}'", auth->Type(), challenge));
        }
        // Keeps the text after the first space as the challenge passed to ChallengeResponse.
        challenge.erase(0, challenge.find(' ') + 1);
        // The retry goes on the same connection, so a challenge that ends with the connection is
        // refused. That includes a challenge with no length and no chunking.
        if (AsksToClose(*resp)) {
          return Fail("http_tunnel: proxy closed the connection after its authentication challenge");
        }
        conn->SetReadDeadline(Earliest(ctx_deadline, Clock::now() + kErrorBodyTimeout));
        CappedBody body;
        // The whole challenge body must be drained so that the next answer head is read from the
        // right place.
        if (auto st = ReadCappedBody(*conn, buffered, *resp, kMaxChallengeBody, body); !st) {
          return Fail(base::Errorf("http_tunnel: unable to read authentication challenge: {}", st.error()));
        }
        // A cut body leaves unread bytes on the stream, so the exchange cannot continue.
        if (body.over) {
          return Fail(fmt::format("http_tunnel: proxy authentication challenge is longer than {} bytes",
                                  kMaxChallengeBody));
        }
        // Set replaces the earlier header instead of adding a second one.
        req.headers.Set("Proxy-Authorization", auth->Type() + " " + auth->ChallengeResponse(challenge));
        continue;
      }

      if (resp->status == 200) {
        // A 200 that arrives as the caller cancels still fails, so no connection is handed to a
        // caller that gave up.
        if (ctx.Done()) return Fail(*ctx.Err());
        return Ok();
      }

      // A refusal: its body says why. Read it capped and under a deadline; a body cut short
      // still tells.
      conn->SetReadDeadline(Earliest(ctx_deadline, Clock::now() + kErrorBodyTimeout));
      CappedBody body;
      (void)ReadCappedBody(*conn, buffered, *resp, kMaxErrorBody, body);
      if (body.body.find(kAuthnRejection) != std::string::npos) {
        return Fail(base::Errorf("{}: {}", pellib::vantry::ErrUnauthorized(), body.body));
      }
      // Carries the status and whatever part of the body was read, at most 65536 bytes, as in
      // "http_tunnel: failed proxying 502: ...".
      return Fail(fmt::format("http_tunnel: failed proxying {}: {}", resp->status, body.body));
    }
  };

  if (auto st = exchange(); !st) {
    conn->Close();
    // A cancelled or expired context is put in front of the error, as in "context canceled:
    // http_tunnel: ...".
    if (auto err = ctx.Err()) return Fail(base::Errorf("{}: {}", *err, st.error()));
    return Fail(st.error());
  }
  // Clears the exchange deadlines so they do not limit the tunnelled stream.
  conn->SetDeadline(std::nullopt);
  // Bytes the proxy sent right behind its answer belong to the destination's stream.
  return pellib::tunnel::WithBuffered(std::move(conn), std::move(buffered));
}

}  // namespace corvane::daemon::connector::httpdialer
