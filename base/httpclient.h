// HTTP client requests on libcurl, bounded by a context and a per-request limit.
//
// One HttpClient holds the transport settings (trust, client certificate, proxy, limits) that
// a caller chooses once; Do() may be called from many tasks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/proxyenv.h"

struct evp_pkey_st;

namespace corvane::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // in the order received, names as sent
  std::string body;
  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct HttpClientOptions {
  // Trust: PEM bytes and/or a PEM file of extra CAs; the system roots are used too unless
  // system_roots is false.
  std::string ca_pem;
  std::string ca_file;
  bool system_roots = true;
  // Mutual TLS: client certificate chain and key, PEM.
  std::string client_cert_pem;
  std::string client_key_pem;
  // The lowest TLS version accepted, shared and read at every request, so its owner may lower
  // it for later requests of clients already handed out (kTls12, kTls13 of base/tls.h); it wins
  // over min_tls_version below when set.
  std::shared_ptr<const std::atomic<uint16_t>> shared_min_tls_version;
  // A proxy for every request. When empty and proxy_from_environment is set, each request
  // takes the one HTTP_PROXY, HTTPS_PROXY and NO_PROXY name for it (base/proxyenv.h), as read
  // when the client is made; otherwise requests go direct.
  std::string proxy;
  bool proxy_from_environment = true;
  // Limit for the whole request; zero for none (the context still applies).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  bool follow_redirects = false;
  // With follow_redirects: every header of the request, credentials included, goes along to
  // the new location whatever its host. A request that starts on https then follows redirects
  // to https only, so the credentials never travel in the clear.
  bool redirect_keeps_credentials = false;
  std::string user_agent;
  // A body larger than this fails the request.
  std::size_t max_body = 64u << 20;
  // Extra "host:port:address" entries that pin names to addresses (tests).
  std::vector<std::string> resolve;
  // Mutual TLS with a key that cannot be written as PEM (one a token holds): this key signs,
  // client_cert_pem gives the chain and client_key_pem is not used.
  std::shared_ptr<evp_pkey_st> client_key;
  // The lowest TLS version offered, as on the wire (0x0304 for TLS 1.3); 0 for libcurl's own.
  uint16_t min_tls_version = 0;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  // Sends the request and reads the whole answer. Any status is a result; transport failures,
  // time-outs and cancellation are errors that wrap the context's error where it applies:
  //   Get "https://x/_platform": context deadline exceeded
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  Result<HttpResponse> Get(const Context& ctx, std::string url, HttpHeaders headers = {}) const;
  const HttpClientOptions& Options() const { return options_; }

 private:
  HttpClientOptions options_;
  ProxyEnv proxy_env_;
};

// Makes a body safe to quote in an error text: at most `limit` bytes, control characters
// (other than tab) replaced by '?', "..." appended when cut.
std::string QuoteBody(std::string_view body, std::size_t limit = 4096);

}  // namespace corvane::base
