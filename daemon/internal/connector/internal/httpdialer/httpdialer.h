// CONNECT through the gateway's proxy port: the way to the gateway when no tunnel is up.
//
// The dialer opens a connection to the proxy (TLS for an "https" gateway), sends one CONNECT
// with the user's token as basic credentials (user "Bearer"), answers one authentication
// challenge, and hands back the raw connection once the proxy answers 200.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/tls.h"

namespace corvane::daemon::connector::httpdialer {

// A proxy credential.
class ProxyAuthorization {
 public:
  virtual ~ProxyAuthorization() = default;
  // The header value that answers a challenge (the text after the scheme word).
  virtual std::string ChallengeResponse(std::string_view challenge) const = 0;
  // The header value sent unasked.
  virtual std::string InitialResponse() const = 0;
  // The scheme word ("Basic").
  virtual std::string Type() const = 0;
};

// Basic credentials: both responses are base64(username ":" password).
std::unique_ptr<ProxyAuthorization> NewBasicAuth(std::string username, std::string password);

// Limits of our own, so that a proxy that stops answering cannot hold a dial forever.
inline constexpr std::chrono::seconds kExchangeTimeout{30};  // the answer's head, without a context deadline
inline constexpr std::chrono::seconds kErrorBodyTimeout{10};  // the body of a refusal or a challenge
inline constexpr std::size_t kMaxChallengeBody = 64 * 1024;
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

class HTTPTunnel;
// Applied in order by New; each sets one field.
using Option = std::function<void(HTTPTunnel&)>;

// TLS settings for the proxy connection; without them the system roots are trusted and the
// server name is the proxy host.
Option WithTLS(std::shared_ptr<const base::TlsConfig> tls);
Option WithTokenFunc(std::function<std::string()> token_func);
// Bounds the TCP connect and the TLS handshake together.
Option WithConnectionTimeout(std::chrono::nanoseconds timeout);

class HTTPTunnel {
 public:
  // The proxy address is the URL's host; ":443" (TLS) is added for an "https" URL without a
  // port, ":8080" (plain) for any other scheme. An empty URL gives a dialer whose every dial
  // fails.
  static base::Result<HTTPTunnel> New(std::string_view gateway_url, const std::vector<Option>& options = {});

  // A connection to addr ("host:port") through the proxy. Safe from any number of threads.
  base::Result<std::unique_ptr<base::Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                        std::string_view addr) const;

  bool IsTLS() const { return is_tls_; }
  const std::string& ProxyAddr() const { return proxy_addr_; }

 private:
  friend Option WithTLS(std::shared_ptr<const base::TlsConfig> tls);
  friend Option WithTokenFunc(std::function<std::string()> token_func);
  friend Option WithConnectionTimeout(std::chrono::nanoseconds timeout);

  base::Result<std::unique_ptr<base::Conn>> DialProxy(const base::Context& ctx) const;

  std::chrono::nanoseconds connect_timeout_{0};  // 0: only the caller's context bounds it
  bool is_tls_ = false;
  std::string proxy_addr_;
  std::shared_ptr<const base::TlsConfig> tls_config_;
  std::function<std::string()> token_func_;
};

}  // namespace corvane::daemon::connector::httpdialer
