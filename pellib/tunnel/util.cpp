/*
 * Helpers for the tunnel client: shared error values, the proxy Basic auth header, client options,
 * a connection that replays bytes read past a response head, base64 through OpenSSL, TLS result
 * JSON, a small URL splitter, proxy dialing and writing CONNECT requests. A proxied setup dials
 * with DialProxy, sends the request with WriteConnect and reads the answer. WithBuffered then puts
 * back any bytes read past the answer's head, so the session reads them first.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

#include "pellib/tunnel/internal.h"
#include "pellib/tunnel/tunnel.h"

namespace corvane::pellib::tunnel {

using base::Fail;
using base::Ok;

// Function-local statics return the same error object on every call; callers match against it with
// base::Is.
const base::Error& ErrTunnelDown() {
  static const base::Error e = base::Error::New("tunnel client: tunnel down or not usable");
  return e;
}
const base::Error& ErrRefusedTLS() {
  static const base::Error e = base::Error::New("tunnel: refusing to dial TLS over an unencrypted tunnel");
  return e;
}
const base::Error& ErrTLSHandshake() {
  static const base::Error e = base::Error::New("tunnel: tls handshake to destination failed");
  return e;
}

// Set replaces any existing Proxy-Authorization value. Without basic credentials the headers stay
// untouched.
void ProxyAuth::SetProxyAuthorizationHeader(base::Headers& headers) const {
  if (!basic) return;
  headers.Set("Proxy-Authorization", "Basic " + Base64Encode(basic->username + ":" + basic->password));
}

// The option stores its own copy of the observer each time it is applied to a ClientOptions.
ClientOption WithConnectObserver(ConnectObserver observer) {
  return [observer = std::move(observer)](ClientOptions& o) { o.observer = observer; };
}

BufferedConn::BufferedConn(std::unique_ptr<base::Conn> conn, std::string buffered)
    : ForwardingConn(std::move(conn)), buffered_(std::move(buffered)) {}

// Saved bytes come first, and one call never mixes them with bytes from inner_. With 10 bytes
// saved and a 4-byte buffer, calls return 4, 4 and 2, and then pass through to inner_. Once
// drained, the string's memory is released.
base::Result<std::size_t> BufferedConn::Read(std::span<char> buf) {
  if (off_ < buffered_.size()) {
    std::size_t n = std::min(buf.size(), buffered_.size() - off_);
    std::memcpy(buf.data(), buffered_.data() + off_, n);
    off_ += n;
    if (off_ == buffered_.size()) {
      buffered_.clear();
      buffered_.shrink_to_fit();
      off_ = 0;
    }
    return n;
  }
  return inner_->Read(buf);
}

std::unique_ptr<base::Conn> WithBuffered(std::unique_ptr<base::Conn> conn, std::string buffered) {
  // Nothing saved means no wrapper; the caller gets its own connection back.
  if (buffered.empty()) return conn;
  return std::make_unique<BufferedConn>(std::move(conn), std::move(buffered));
}

base::Result<std::string> ReadBody(base::Conn& conn, std::string& buffered, const base::ResponseHead& head,
                                   std::size_t limit, std::string_view request_method) {
  return base::ReadResponseBody(conn, buffered, head, limit, request_method);
}

std::string Base64Encode(std::string_view data) {
  // Four characters for each started 3-byte group: 5 bytes give 4 × 2 = 8 characters. The string
  // is trimmed to the length OpenSSL reports.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  // These checks reject what EVP_DecodeBlock would accept silently: a length that is not a
  // multiple of 4, characters outside the alphabet, and '=' anywhere but the last two positions.
  if (text.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool pad_ok = c == '=' && i + 2 >= text.size();
    if (!std::isalnum(c) && c != '+' && c != '/' && !pad_ok) {
      return Fail(fmt::format("illegal base64 data at input byte {}", i));
    }
  }
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as output bytes, so the pad count is subtracted: an 8-character
  // input ending in "==" reports 6 bytes and keeps 4.
  if (n < 0) return Fail("illegal base64 data");
  std::size_t len = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

std::string EncodeTLSResultJSON(const TLSResult& r) {
  // Member order is part of the format: an ordered JSON object keeps it.
  nlohmann::ordered_json j;
  j["version"] = r.version;
  j["cipherSuite"] = r.cipher_suite;
  // Empty strings and an empty certificate list are left out, while version and cipherSuite are
  // always written.
  if (!r.negotiated_protocol.empty()) j["negotiatedProtocol"] = r.negotiated_protocol;
  if (!r.server_name.empty()) j["serverName"] = r.server_name;
  if (!r.peer_certificates.empty()) {
    auto certs = nlohmann::ordered_json::array();
    // Certificates are raw DER bytes, so each one is base64-encoded to fit in a JSON string.
    for (const auto& der : r.peer_certificates) certs.push_back(Base64Encode(der));
    j["peerCertificates"] = certs;
  }
  if (!r.implementation.empty()) j["implementation"] = r.implementation;
  // The names and the protocol are the destination's bytes; what is not UTF-8 is replaced
  // rather than thrown on.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Missing keys become zero or empty. A parse error, a wrong value type or bad certificate base64
// fails the whole decode, with the exception text as the message.
base::Result<TLSResult> DecodeTLSResultJSON(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    TLSResult r;
    r.version = j.value("version", uint16_t{0});
    r.cipher_suite = j.value("cipherSuite", uint16_t{0});
    r.negotiated_protocol = j.value("negotiatedProtocol", std::string());
    r.server_name = j.value("serverName", std::string());
    r.implementation = j.value("implementation", std::string());
    if (j.contains("peerCertificates")) {
      for (const auto& c : j["peerCertificates"]) {
        auto der = Base64Decode(c.get<std::string>());
        if (!der) return Fail(der.error());
        r.peer_certificates.push_back(*der);
      }
    }
    return r;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

base::Result<ParsedURL> ParseURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return Fail(fmt::format("parse \"{}\": missing protocol scheme", url));
  }
  ParsedURL u;
  u.scheme.assign(url.substr(0, sep));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Fail(fmt::format("parse \"{}\": first path segment in URL cannot contain colon", url));
    }
  }
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  for (char c : rest) {
    // Control characters, space and DEL are refused anywhere in the host.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
      return Fail(fmt::format("parse \"{}\": invalid character in host name", url));
    }
  }
  u.host.assign(rest);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("parse \"{}\": missing ']' in host", url));
    u.hostname.assign(rest.substr(1, close - 1));
  } else {
    u.hostname.assign(rest.substr(0, rest.find(':')));
  }
  return u;
}

// For a bracketed host only "]:" marks a port, so the colons of an IPv6 address are not mistaken
// for one: "[::1]" with https becomes "[::1]:443". Schemes other than http and https get no
// default port.
std::string HostWithPort(const ParsedURL& u) {
  bool has_port = false;
  if (!u.host.empty() && u.host.front() == '[') {
    has_port = u.host.find("]:") != std::string::npos;
  } else {
    has_port = u.host.find(':') != std::string::npos;
  }
  if (has_port) return u.host;
  if (u.scheme == "http") return u.host + ":80";
  if (u.scheme == "https") return u.host + ":443";
  return u.host;
}

base::Result<std::unique_ptr<base::Conn>> DialProxy(const base::Context& ctx, const ParsedURL& proxy,
                                                    const ProxyConfig& cfg) {
  const std::string addr = HostWithPort(proxy);
  // An http proxy gets plain TCP; any other scheme gets TLS with the configured options, or
  // default ones.
  if (proxy.scheme == "http") {
    auto c = base::DialTcp(ctx, addr);
    if (!c) return Fail(c.error());
    return std::unique_ptr<base::Conn>(std::move(*c));
  }
  auto tls = base::TlsConfig::NewClient(cfg.tls_config.value_or(base::TlsOptions{}));
  if (!tls) return Fail(tls.error());
  auto c = base::DialTls(ctx, addr, *tls);
  if (!c) return Fail(c.error());
  return std::unique_ptr<base::Conn>(std::move(*c));
}

// An empty Host field goes first, followed by the caller's fields in their order. headers is taken
// by value, so the caller's copy is left unchanged.
base::Status WriteConnect(base::Conn& conn, std::string_view target, base::Headers headers) {
  base::RequestHead req;
  req.method = "CONNECT";
  req.target.assign(target);
  req.headers.Add("Host", "");
  for (const auto& f : headers.Fields()) req.headers.Add(f.name, f.value);
  return base::WriteRequestHead(conn, req);
}

}  // namespace corvane::pellib::tunnel
