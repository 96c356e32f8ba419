// The agent's end of the multiplexed tunnel to the organisation's gateway.
//
// NewClient opens one connection to the gateway (directly or through an upstream proxy),
// upgrades it with a CONNECT that carries the user's token, and runs a yamux client session
// on it. The agent opens typed streams on it (HTTP streams to host:port, control streams for
// renewed tokens); the gateway opens streams to have the agent dial out (reverse dial).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/httphead.h"
#include "base/net.h"
#include "base/tls.h"

namespace corvane::pellib::tunnel {

inline constexpr std::string_view kProtocolHeader = "X-Pellory-Tunnel-Protocol";
inline constexpr std::string_view kProtocolYamux = "yamux";
inline constexpr std::string_view kDialModeHeader = "X-Pellory-Tunnel-Dial-Mode";
inline constexpr std::string_view kTLSParamsHeader = "X-Pellory-Tunnel-TLS-Params";
inline constexpr std::string_view kTLSResultHeader = "X-Pellory-Tunnel-TLS-Result";

// The first byte of a stream the agent opens.
inline constexpr char kStreamTypeHTTP = 0x01;
inline constexpr char kStreamTypeControl = 0x02;

inline constexpr std::string_view kDialModeTCP = "tcp";
inline constexpr std::string_view kDialModeTLS = "tls";

// Limits of our own on waits that would otherwise only end with the caller's context.
inline constexpr std::chrono::seconds kOpenTimeout{30};
inline constexpr std::chrono::seconds kTokenUpdateTimeout{10};

// The session can no longer carry streams: retire the client and reconnect.
const base::Error& ErrTunnelDown();  // "tunnel client: tunnel down or not usable"
// Reverse dial in mode "tls" over a tunnel that is not itself encrypted.
const base::Error& ErrRefusedTLS();  // "tunnel: refusing to dial TLS over an unencrypted tunnel"
const base::Error& ErrTLSHandshake();  // "tunnel: tls handshake to destination failed"

struct ProxyAuthBasic {
  std::string username;
  std::string password;
};

struct ProxyAuth {
  std::shared_ptr<ProxyAuthBasic> basic;
  // With basic credentials, sets Proxy-Authorization to "Basic " + base64(user:password),
  // replacing any earlier value; without, leaves the headers alone.
  void SetProxyAuthorizationHeader(base::Headers& headers) const;
};

// The upstream proxy through which the tunnel and the reverse dials go. An empty url means
// no proxy.
struct ProxyConfig {
  std::string url;  // "http://host:port" or "https://host:port"
  // TLS to an "https" proxy; a copy also starts the TLS to the gateway through a plain proxy.
  std::optional<base::TlsOptions> tls_config;
  base::Headers connect_headers;
  ProxyAuth auth;
};

// ---- reverse-dial observation ----

struct ConnectInfo {
  std::string addr;       // host:port of the CONNECT
  std::string dial_mode;  // as received, also when unknown
  bool proxied = false;
};

// What the handshake of a reverse dial in mode "tls" negotiated.
struct TLSResult {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  std::string negotiated_protocol;
  std::string server_name;
  std::vector<std::string> peer_certificates;  // DER, leaf first
  std::string implementation;
};

// The JSON of the result header (before Base64).
std::string EncodeTLSResultJSON(const TLSResult& r);
base::Result<TLSResult> DecodeTLSResultJSON(std::string_view json);

// Returns the sent and received byte counts at the moment of the call.
using ByteCounter = std::function<std::pair<int64_t, int64_t>()>;

// Callbacks for one reverse dial; each may be empty.
struct ConnectTrace {
  std::function<void(std::chrono::nanoseconds, const std::optional<base::Error>&)> dialed;
  std::function<void(const TLSResult*, std::chrono::nanoseconds, const std::optional<base::Error>&)> handshake;
  std::function<void(ByteCounter)> splicing;
  std::function<void(int64_t sent, int64_t received, const std::optional<base::Error>&)> closed;
};

// Called once per accepted reverse-dial CONNECT, before the dial; may return null.
using ConnectObserver = std::function<std::shared_ptr<ConnectTrace>(const ConnectInfo&)>;

// ---- the client ----

// HTTP/1.1 over the tunnel: each request opens a new stream without a type byte, plain
// whatever the URL's scheme (no TLS of its own, no proxy), and the connection is not reused.
class StreamHTTPClient {
 public:
  explicit StreamHTTPClient(std::function<base::Result<std::unique_ptr<base::Conn>>()> dial) : dial_(std::move(dial)) {}
  base::Result<base::HttpResponse> Do(const base::Context& ctx, const base::HttpRequest& req) const;

 private:
  std::function<base::Result<std::unique_ptr<base::Conn>>()> dial_;
};

class Client {
 public:
  virtual ~Client() = default;
  // Ends the tunnel; returns at once, the loop task closes the session. Idempotent.
  virtual void Close() = 0;
  // Closed once the session has shut down for any reason.
  virtual base::Chan<std::monostate>& CloseChannel() = 0;
  // A raw stream without a type byte.
  virtual base::Result<std::unique_ptr<base::Conn>> Dial() = 0;
  // A connection to host:port through the gateway, on a new HTTP stream.
  virtual base::Result<std::unique_ptr<base::Conn>> DialConnect(const base::Context& ctx, std::string_view addr) = 0;
  // Hands the gateway a renewed token on a control stream.
  virtual base::Status UpdateToken(const base::Context& ctx, std::string_view token) = 0;
  // An HTTP client whose every connection is a raw stream (see Dial).
  virtual std::shared_ptr<StreamHTTPClient> HTTPClient() = 0;
};

struct ClientOptions {
  ConnectObserver observer;
};
using ClientOption = std::function<void(ClientOptions&)>;
ClientOption WithConnectObserver(ConnectObserver observer);

// Opens the tunnel. ctx bounds the set-up (which also has a limit of its own, kOpenTimeout)
// and is the parent of the session: when it ends, the session closes. proxy may be null.
base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx, std::string_view gateway_url,
                                                std::string_view token, const ProxyConfig* proxy,
                                                const std::vector<ClientOption>& options = {});

// ---- helpers shared with the gateway fixture ----

// A connection plus bytes already read from it past an HTTP head: reads return those first.
class BufferedConn final : public base::ForwardingConn<std::unique_ptr<base::Conn>> {
 public:
  BufferedConn(std::unique_ptr<base::Conn> conn, std::string buffered);
  base::Result<std::size_t> Read(std::span<char> buf) override;
  // Bytes may wait in the buffer, so the socket alone is not the stream.
  int Fd() const override { return -1; }

 private:
  std::string buffered_;
  std::size_t off_ = 0;
};

// A stream handed on as a unique_ptr while its server still holds it.
using SharedConnRef = base::SharedConn;

// Wraps conn in a BufferedConn when bytes were read ahead, else hands it on bare.
std::unique_ptr<base::Conn> WithBuffered(std::unique_ptr<base::Conn> conn, std::string buffered);

// The body of an answer whose head was read, framed as base::ReadResponseBody says (by
// Content-Length, chunked, none, or to the end of the stream); at most `limit` bytes are kept.
// The answers read here are to CONNECT unless `request_method` says otherwise.
base::Result<std::string> ReadBody(base::Conn& conn, std::string& buffered, const base::ResponseHead& head,
                                   std::size_t limit = 64 * 1024, std::string_view request_method = "CONNECT");

std::string Base64Encode(std::string_view data);
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace corvane::pellib::tunnel
