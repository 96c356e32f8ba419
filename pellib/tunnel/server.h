// The reverse-dial service: serves the streams the gateway opens on the tunnel. Each carries
// an HTTP CONNECT for host:port; the agent dials it (directly or through the upstream proxy,
// in mode "tls" also running the TLS handshake itself), answers 200 and relays bytes.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/httphead.h"
#include "base/net.h"
#include "pellib/tunnel/tunnel.h"

namespace corvane::pellib::tunnel {

// Written to a TLS result's "implementation" when no fingerprint was asked for.
inline constexpr std::string_view kStandardImplementation = "openssl";

class TunnelClientServer {
 public:
  TunnelClientServer(std::optional<ProxyConfig> proxy, bool encrypted, ConnectObserver observer)
      : proxy_cfg_(std::move(proxy)), encrypted_(encrypted), observer_(std::move(observer)) {}

  // Serves requests on one stream until it ends, fails, idles or is taken over by a relay.
  // ctx is the session's: when it ends, dials in progress end too.
  void ServeStream(const base::Context& ctx, std::shared_ptr<base::Conn> stream) const;

  // One request whose head was read; `buffered` holds the bytes read past it. Returns false
  // when the stream was taken over (or is unusable) and must not serve further requests.
  bool ServeHTTP(const base::Context& ctx, std::shared_ptr<base::Conn>& stream, std::string& buffered,
                 const base::RequestHead& req) const;

 private:
  struct DialResult;
  std::optional<base::Error> ServeConnect(const base::Context& ctx, std::shared_ptr<base::Conn>& stream,
                                          std::string& buffered, const base::RequestHead& req,
                                          const std::shared_ptr<ConnectTrace>& trace, const std::string& mode,
                                          bool proxied, const std::shared_ptr<std::atomic<int64_t>>& sent,
                                          const std::shared_ptr<std::atomic<int64_t>>& received, bool& taken) const;

  std::optional<ProxyConfig> proxy_cfg_;
  bool encrypted_;
  ConnectObserver observer_;
};

// Writes an error answer as a plain-text body ("text\n").
base::Status WriteHTTPError(base::Conn& conn, int status, std::string_view text);

}  // namespace corvane::pellib::tunnel
