/*
 * Serves the streams that arrive on the tunnel, each carrying HTTP CONNECT requests for host:port.
 * ServeStream reads request heads under deadlines. ServeHTTP rejects other methods and bad
 * targets, then sets up the observer's trace and byte counters. ServeConnect checks the dial mode,
 * dials directly or through the upstream proxy, optionally runs the TLS handshake, answers 200 and
 * relays bytes until both directions end. The `buffered` string carries bytes read past each head
 * into the relay, and `taken` tells ServeStream to stop reading requests from a stream the relay
 * now owns.
 */
#include "pellib/tunnel/server.h"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/splice.h"
#include "base/tls.h"
#include "internal/logging/log.h"
#include "pellib/tunnel/internal.h"
#include "platform/tlsfingerprint/tlsfingerprint.h"
#include "yamux/session.h"

namespace corvane::pellib::tunnel {

using base::Errorf;
using base::Fail;
using base::Ok;
using Clock = std::chrono::steady_clock;

namespace {

// The first two are the per-request read deadlines in ServeStream; the handshake limit bounds
// HandshakeTLS through a context derived from the session's.
constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// Decoded from the TLS-params header; a zero min_version means unset and is raised to TLS 1.2 in
// HandshakeTLS.
struct TLSParams {
  std::string server_name;
  std::vector<std::string> next_protos;
  uint16_t min_version = 0;
  std::string client_hello_id;
};

// The header is Base64 of a JSON object; absent or null fields keep their defaults. A field of the
// wrong type makes nlohmann's get throw, and the catch turns that into an error instead of letting
// it escape.
base::Result<TLSParams> DecodeTLSParams(const base::RequestHead& req) {
  auto header = req.headers.Get(kTLSParamsHeader);
  if (!header || header->empty()) return Fail(fmt::format("missing {} header", kTLSParamsHeader));
  auto raw = Base64Decode(*header);
  if (!raw) return Fail(Errorf("unable to base64 decode {} header: {}", kTLSParamsHeader, raw.error()));
  try {
    auto j = nlohmann::json::parse(*raw);
    if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal into TLSParams: not an object");
    TLSParams p;
    if (j.contains("serverName") && !j["serverName"].is_null()) p.server_name = j["serverName"].get<std::string>();
    if (j.contains("nextProtos") && !j["nextProtos"].is_null()) {
      p.next_protos = j["nextProtos"].get<std::vector<std::string>>();
    }
    if (j.contains("minVersion") && !j["minVersion"].is_null()) {
      auto v = j["minVersion"].get<int64_t>();
      // Checked before the cast, which would otherwise truncate; for example, 70000 would wrap
      // instead of being rejected.
      if (v < 0 || v > 0xffff) throw std::runtime_error("json: minVersion out of range for uint16");
      p.min_version = static_cast<uint16_t>(v);
    }
    if (j.contains("clientHelloID") && !j["clientHelloID"].is_null()) {
      p.client_hello_id = j["clientHelloID"].get<std::string>();
    }
    return p;
  } catch (const std::exception& e) {
    return Fail(Errorf("unable to unmarshal {} header: {}", kTLSParamsHeader, base::MakeError(e.what())));
  }
}

struct Handshaken {
  std::unique_ptr<base::Conn> conn;
  TLSResult result;
};

// Handshake errors: those of decoding, naming and the fingerprint lookup come as they are;
// a failed handshake is wrapped in ErrTLSHandshake.
base::Result<Handshaken> HandshakeTLS(const base::Context& parent, std::unique_ptr<base::Conn> conn,
                                      const base::RequestHead& req) {
  auto params = DecodeTLSParams(req);
  if (!params) return Fail(params.error());
  std::string server_name = params->server_name;
  // Without a serverName, the host part of the CONNECT target is used, so "example.org:443" yields
  // "example.org".
  if (server_name.empty()) {
    auto hp = base::SplitHostPort(req.target);
    if (!hp) return Fail(Errorf("unable to derive server name from host '{}': {}", req.target, hp.error()));
    server_name = hp->first;
  }
  // Any nonzero value is kept as given, even one below TLS 1.2.
  const uint16_t min_version = params->min_version ? params->min_version : base::kTls12;
  auto [ctx, cancel] = base::WithTimeout(parent, kHandshakeTimeout);
  // Cancels the timeout context on every return path, including the early failures below.
  base::CancelOnExit guard(cancel);

  Handshaken out;
  // A client hello ID selects the fingerprinted handshake; nextProtos is only passed to the
  // standard path below.
  if (!params->client_hello_id.empty()) {
    auto fp = platform::tlsfingerprint::Lookup(params->client_hello_id);
    if (!fp) return Fail(fp.error());
    auto tls = platform::tlsfingerprint::Handshake(ctx, std::move(conn), *fp, server_name, min_version);
    if (!tls) return Fail(Errorf("{}: {}", ErrTLSHandshake(), tls.error()));
    out.result = TLSResult{(*tls)->Version(), (*tls)->CipherSuite(), (*tls)->NegotiatedProtocol(),
                           (*tls)->ServerName(), (*tls)->PeerCertificatesDer(),
                           std::string(platform::tlsfingerprint::kImplementation)};
    out.conn = std::move(*tls);
  } else {
    base::TlsOptions o;
    o.alpn = params->next_protos;
    o.min_version = min_version;
    o.system_roots = true;
    auto cfg = base::TlsConfig::NewClient(o);
    if (!cfg) return Fail(Errorf("{}: {}", ErrTLSHandshake(), cfg.error()));
    auto tls = base::TlsClient(ctx, std::move(conn), *cfg, server_name);
    if (!tls) return Fail(Errorf("{}: {}", ErrTLSHandshake(), tls.error()));
    out.result = TLSResult{(*tls)->Version(), (*tls)->CipherSuite(), (*tls)->NegotiatedProtocol(),
                           (*tls)->ServerName(), (*tls)->PeerCertificatesDer(), std::string(kStandardImplementation)};
    out.conn = std::move(*tls);
  }
  logging::Debug("tunnel client server: completed TLS handshake with upstream server",
                 {{"host", req.target},
                  {"serverName", server_name},
                  {"alpn", out.result.negotiated_protocol},
                  {"implementation", out.result.implementation}});
  return out;
}

// status is the HTTP code written back to the stream when err is set; on success it is 200 and
// conn is the upstream connection.
struct Dialed {
  std::unique_ptr<base::Conn> conn;
  int status = 200;
  std::optional<base::Error> err;
};

// An unparsable proxy URL answers 500, while every other failure, including a non-200 CONNECT
// reply, answers 503.
Dialed UpstreamProxyConnect(const base::Context& ctx, const ProxyConfig& cfg, const std::string& target) {
  auto url = ParseURL(cfg.url);
  if (!url) return {nullptr, 500, Errorf("failed to parse proxy URL '{}': {}", cfg.url, url.error())};
  if (url->scheme != "http" && url->scheme != "https") {
    return {nullptr, 503, Errorf("unsupported proxy scheme: {}", url->scheme)};
  }
  auto conn = DialProxy(ctx, *url, cfg);
  if (!conn) return {nullptr, 503, Errorf("failed to connect to proxy: {}", conn.error())};
  // Closes the proxy connection if ctx ends, so a blocked write or read of the CONNECT exchange
  // returns.
  base::CloseOnDone watch(ctx, **conn);
  base::Headers headers = cfg.connect_headers;
  // Applied after copying connect_headers, so basic credentials replace any Proxy-Authorization
  // given there.
  cfg.auth.SetProxyAuthorizationHeader(headers);
  if (auto w = WriteConnect(**conn, target, headers); !w) {
    (*conn)->Close();
    return {nullptr, 503, Errorf("failed to send CONNECT request: {}", w.error())};
  }
  logging::Debug("tunnel client server: upstream proxy connect: sent CONNECT request",
                 {{"url", target}, {"method", "CONNECT"}});
  std::string buffered;
  // Bytes the proxy sent past its response head stay in `buffered` and are handed back through
  // WithBuffered, so upstream data that follows the 200 is not lost.
  auto head = base::ReadResponseHead(**conn, buffered);
  if (!head) {
    (*conn)->Close();
    return {nullptr, 503, Errorf("failed to read CONNECT response: {}", head.error())};
  }
  logging::Debug("tunnel client server: upstream proxy connect: received CONNECT response",
                 {{"status", std::to_string(head->status) + (head->reason.empty() ? "" : " " + head->reason)}});
  if (head->status != 200) {
    // The body is read only for the error text, up to ReadBody's default 64 KiB limit; a body read
    // failure leaves the text empty.
    auto body = ReadBody(**conn, buffered, *head);
    (*conn)->Close();
    return {nullptr, 503, Errorf("CONNECT response must be 200, got {}: {}", head->status, body ? *body : std::string())};
  }
  return {WithBuffered(std::move(*conn), std::move(buffered)), 200, std::nullopt};
}

Dialed UpstreamDirectConnect(const base::Context& ctx, const std::string& target) {
  auto conn = base::DialTcp(ctx, target);
  if (!conn) return {nullptr, 503, Errorf("failed to dial TCP to host '{}': {}", target, conn.error())};
  return {std::move(*conn), 200, std::nullopt};
}

// A copy error that only says that an end was already closed by the other copy.
bool IsClosedError(const base::Error& e) {
  return base::Is(e, base::ErrNetClosed()) || base::Is(e, yamux::ErrStreamClosed()) ||
         base::Is(e, yamux::ErrSessionShutdown());
}

}  // namespace

// Content-Length counts the appended newline: the text "bad" gives the body "bad\n" with length 4,
// which keeps the stream framed for a following request.
base::Status WriteHTTPError(base::Conn& conn, int status, std::string_view text) {
  const std::string body = std::string(text) + "\n";
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\n\r\n",
      status, base::StatusText(status), body.size());
  out += body;
  return conn.Write(out);
}

void TunnelClientServer::ServeStream(const base::Context& ctx, std::shared_ptr<base::Conn> stream) const {
  // Closes the stream when the session context ends, which also breaks a read blocked in
  // ReadRequestHead.
  base::CloseOnDone watch(ctx, *stream);
  std::string buffered;
  bool first = true;
  for (;;) {
    // A request head must come within 5 s; between requests the stream may idle for 60 s.
    auto now = std::chrono::system_clock::now();
    // The first request gets the header timeout and every later one the idle timeout; a read
    // failure or an expired deadline ends the loop and closes the stream.
    stream->SetReadDeadline(now + (first ? std::chrono::seconds(kReadHeaderTimeout) : std::chrono::seconds(kIdleTimeout)));
    first = false;
    auto req = base::ReadRequestHead(*stream, buffered);
    if (!req) break;
    // Cleared so the deadline cannot cut off the handler or a relay that outlasts it.
    stream->SetReadDeadline(std::nullopt);
    // A false return leaves without the Close below, because the stream is either owned by the
    // relay or must not be reused.
    if (!ServeHTTP(ctx, stream, buffered, *req)) return;
  }
  stream->Close();
}

bool TunnelClientServer::ServeHTTP(const base::Context& ctx, std::shared_ptr<base::Conn>& stream,
                                   std::string& buffered, const base::RequestHead& req) const {
  // The stream stays usable only if the error was written and the request declared no body that
  // would still be unread.
  if (req.method != "CONNECT") {
    logging::Error("tunnel client server: method not allowed", {{"method", req.method}});
    auto w = WriteHTTPError(*stream, 405, fmt::format("tunnel client server: method not allowed: {}", req.method));
    // A request with a body we did not read cannot be followed by another on this stream.
    return w && !req.headers.Has("Content-Length") && !req.headers.Has("Transfer-Encoding");
  }
  // "example.org" fails to split, while "example.org:" splits but has an empty port, so an error
  // message is built for that case; both answer 400 and keep the stream.
  if (auto hp = base::SplitHostPort(req.target); !hp || hp->second.empty()) {
    base::Error e = hp ? base::MakeError(fmt::format("address {}: missing port in address", req.target)) : hp.error();
    logging::Error("tunnel client server: invalid host in CONNECT request", {{"host", req.target}, {"error", e}});
    return WriteHTTPError(*stream, 400,
                          fmt::format("tunnel client server: invalid host '{}', must have host and port notation: {}",
                                      req.target, e))
        .has_value();
  }
  // A missing header gives "", which matches neither mode and is refused with 400 in ServeConnect.
  const std::string mode(req.headers.Get(kDialModeHeader).value_or(""));
  const bool proxied = proxy_cfg_ && !proxy_cfg_->url.empty();
  std::shared_ptr<ConnectTrace> trace;
  // Called before the mode is checked, so refused requests are observed too; the trace may be
  // null.
  if (observer_) trace = observer_(ConnectInfo{req.target, mode, proxied});
  // Shared with the CountingConn on the upstream side and with the splicing callback, which may
  // read them after this frame returns.
  auto sent = std::make_shared<std::atomic<int64_t>>(0);
  auto received = std::make_shared<std::atomic<int64_t>>(0);
  bool taken = false;
  auto outcome = ServeConnect(ctx, stream, buffered, req, trace, mode, proxied, sent, received, taken);
  // Reports the final counts and the outcome for every request that reached this point, whether
  // refused, failed or relayed.
  if (trace && trace->closed) trace->closed(sent->load(), received->load(), outcome);
  // Refusals and dial or handshake failures return true, so the stream can carry another request.
  return !taken;
}

std::optional<base::Error> TunnelClientServer::ServeConnect(
    const base::Context& ctx, std::shared_ptr<base::Conn>& stream, std::string& buffered, const base::RequestHead& req,
    const std::shared_ptr<ConnectTrace>& trace, const std::string& mode, bool proxied,
    const std::shared_ptr<std::atomic<int64_t>>& sent, const std::shared_ptr<std::atomic<int64_t>>& received,
    bool& taken) const {
  if (mode == kDialModeTLS) {
    if (!encrypted_) {
      logging::Error("tunnel client server: refusing DialModeTLS, the tunnel is not encrypted");
      (void)WriteHTTPError(*stream, 412, "tunnel client server: refusing to dial TLS over an unencrypted tunnel");
      return ErrRefusedTLS();
    }
  } else if (mode != kDialModeTCP) {
    logging::Error("tunnel client server: unknown dial mode", {{"mode", mode}});
    (void)WriteHTTPError(*stream, 400, fmt::format("tunnel client server: unknown dial mode: '{}'", mode));
    return base::MakeError(fmt::format("unknown dial mode: '{}'", mode));
  }

  const char* name = proxied ? "proxy" : "direct";
  auto start = Clock::now();
  Dialed d = proxied ? UpstreamProxyConnect(ctx, *proxy_cfg_, req.target) : UpstreamDirectConnect(ctx, req.target);
  // Reported before the error answer is written, with the time spent dialing through the proxy or
  // directly.
  if (trace && trace->dialed) trace->dialed(Clock::now() - start, d.err);
  if (d.err) {
    logging::Error(fmt::format("tunnel client server: failed to '{} connect' to upstream server", name),
                   {{"error", *d.err}});
    (void)WriteHTTPError(*stream, d.status, fmt::format("tunnel client server: {} connect: {}", name, *d.err));
    return d.err;
  }

  // Counting sits below any TLS layer added next, so in mode "tls" the counts include handshake
  // bytes and record overhead.
  std::unique_ptr<base::Conn> upstream = std::make_unique<CountingConn>(std::move(d.conn), sent, received);
  std::string result_header;
  if (mode == kDialModeTLS) {
    auto hs_start = Clock::now();
    auto hs = HandshakeTLS(ctx, std::move(upstream), req);
    const auto took = Clock::now() - hs_start;
    if (!hs) {
      if (trace && trace->handshake) trace->handshake(nullptr, took, hs.error());
      logging::Error("tunnel client server: failed to handshake TLS with upstream server",
                     {{"host", req.target}, {"error", hs.error()}});
      (void)WriteHTTPError(*stream, 502, fmt::format("tunnel client server: tls handshake: {}", hs.error()));
      return hs.error();
    }
    if (trace && trace->handshake) trace->handshake(&hs->result, took, std::nullopt);
    // The client receives what was negotiated as Base64 of the JSON from EncodeTLSResultJSON, in
    // the 200 answer.
    result_header = Base64Encode(EncodeTLSResultJSON(hs->result));
    upstream = std::move(hs->conn);
  }

  // From here on the stream belongs to the relay.
  taken = true;
  // SharedConnRef lets the relay own a handle while the server still holds the stream. Bytes the
  // client sent past its CONNECT head are read first.
  std::unique_ptr<base::Conn> down_owned = WithBuffered(std::make_unique<SharedConnRef>(stream), std::move(buffered));
  base::Conn* down = down_owned.get();
  // The moved-from string has unspecified contents, so it is emptied before ServeStream could see
  // it.
  buffered.clear();
  std::string answer = result_header.empty()
                           ? std::string("HTTP/1.1 200 OK\r\n\r\n")
                           : fmt::format("HTTP/1.1 200 OK\r\n{}: {}\r\n\r\n", kTLSResultHeader, result_header);
  // On failure both ends are closed. taken stays true, so ServeStream stops without touching the
  // stream.
  if (auto w = down->Write(answer); !w) {
    logging::Error("tunnel client server: failed to write response to client", {{"error", w.error()}});
    down->Close();
    upstream->Close();
    return w.error();
  }
  logging::Debug(
      "tunnel client server: successfully established connections. Proxying request by copying data between client "
      "and server.");
  if (trace && trace->splicing) {
    // Gives the trace a live view of the counters; capturing the shared_ptrs by value keeps them
    // valid for as long as the trace holds the callback.
    trace->splicing([sent, received] { return std::make_pair(sent->load(), received->load()); });
  }
  // Each end that finishes its stream half-closes the other, which may still answer.
  base::SpliceResult relayed = base::SpliceWait(std::move(down_owned), std::move(upstream));
  // Errors that only report an end closed by the other copy are dropped. A single remaining error
  // is returned as is, and two are joined with a newline and kept as causes.
  std::vector<base::Error> kept;
  for (const auto& e : {relayed.a_to_b.err, relayed.b_to_a.err}) {
    if (!e || IsClosedError(*e)) continue;
    logging::Debug("tunnel client server: error while copying data", {{"error", *e}});
    kept.push_back(*e);
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return kept[0];
  return base::MakeError(kept[0].Message() + "\n" + kept[1].Message(), kept);
}

}  // namespace corvane::pellib::tunnel
