// TLS client and server streams on OpenSSL, layered over any Conn.
//
// A TlsConfig is built once (it loads roots and keys) and shared by many connections. A
// TlsConn runs over a socket (its descriptor is used directly) or over any other stream such
// as a tunnel stream or a CONNECT tunnel. One reader and one writer may use a TlsConn at the
// same time; Close() from any thread wakes both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace corvane::base {

// Protocol version numbers as they appear on the wire.
inline constexpr uint16_t kTls10 = 0x0301;
inline constexpr uint16_t kTls11 = 0x0302;
inline constexpr uint16_t kTls12 = 0x0303;
inline constexpr uint16_t kTls13 = 0x0304;

// "TLS 1.2", "TLS 1.3"; other values as "0x" and four upper-case hexadecimal digits.
std::string TlsVersionName(uint16_t version);
// The IANA name of a cipher suite ("TLS_AES_128_GCM_SHA256"), else "0x" and four hex digits.
std::string TlsCipherSuiteName(uint16_t suite);

// A certificate chain (leaf first) and its private key, both PEM.
struct TlsCertificate {
  std::string cert_pem;
  std::string key_pem;
};

enum class TlsClientAuth {
  kNone,               // do not ask for a client certificate
  kVerifyIfGiven,      // ask; a certificate that is sent must verify against the CA pool
  kRequireAndVerify,   // a verified client certificate is required
};

struct TlsOptions {
  // Client: the name sent as SNI (not for IP addresses) and checked against the server's
  // certificate; a TlsClient call may override it per connection.
  std::string server_name;
  // Client: the protocols offered. Server: the ones supported, most preferred first; a
  // client that offers only others is refused.
  std::vector<std::string> alpn;
  uint16_t min_version = kTls12;
  uint16_t max_version = kTls13;

  // Trust: extra roots as PEM bytes and/or a PEM file, plus the system roots when asked.
  // A client with no roots at all uses the system roots.
  std::string ca_pem;
  std::string ca_file;
  bool system_roots = false;
  // Client only: accept any server certificate. For probes that inspect what they get.
  bool insecure_skip_verify = false;

  // Client: the certificate for mutual TLS. Server: its certificate (required).
  std::optional<TlsCertificate> certificate;
  // Server: whether to ask for a client certificate and how to check it.
  TlsClientAuth client_auth = TlsClientAuth::kNone;
};

// The certificate chain could not be verified.
const Error& ErrTlsVerify();  // "tls: failed to verify certificate"
// Payload of a verification failure.
struct TlsVerifyFailure {
  int code;                 // OpenSSL X509_V_ERR_*
  bool unknown_authority;   // the chain ends in an authority we do not trust
  bool name_mismatch;       // valid chain, but not for the expected name
};
// The handshake failed for any reason (verification failures wrap this too).
const Error& ErrTlsHandshake();  // "tls: handshake failed"

class TlsConfig {
 public:
  static Result<std::shared_ptr<const TlsConfig>> NewClient(const TlsOptions& opts);
  static Result<std::shared_ptr<const TlsConfig>> NewServer(const TlsOptions& opts);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  const TlsOptions& Options() const;
  bool IsServer() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }
  explicit TlsConfig(std::unique_ptr<Impl> impl);  // use NewClient / NewServer

 private:
  std::unique_ptr<Impl> impl_;
};

class TlsConn final : public Conn {
 public:
  ~TlsConn() override;

  Result<std::size_t> Read(std::span<char> buf) override;
  Status Write(std::string_view data) override;
  // Sends close_notify, then half-closes the stream below.
  Status CloseWrite() override;
  // Closes the stream below, which wakes blocked calls. Sends close_notify first when the
  // socket can take it at once.
  void Close() override;
  void SetReadDeadline(std::optional<TimePoint> t) override;
  void SetWriteDeadline(std::optional<TimePoint> t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  // After the handshake:
  uint16_t Version() const;
  uint16_t CipherSuite() const;
  std::string NegotiatedProtocol() const;  // ALPN; empty when none
  // Client: the name it asked for. Server: the SNI the client sent.
  std::string ServerName() const;
  // As the peer sent them, leaf first; empty when it sent none.
  std::vector<std::string> PeerCertificatesDer() const;
  std::vector<std::string> PeerCertificatesPem() const;

  Conn& Inner() { return *inner_; }

  struct Impl;
  Impl& impl() { return *impl_; }
  TlsConn(std::unique_ptr<Conn> inner, std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Conn> inner_;
  std::unique_ptr<Impl> impl_;
};

// Runs a client handshake over inner, bounded by ctx (its deadline and cancellation). A
// non-empty server_name overrides the configuration's. On failure inner is closed.
Result<std::unique_ptr<TlsConn>> TlsClient(const Context& ctx, std::unique_ptr<Conn> inner,
                                           std::shared_ptr<const TlsConfig> config,
                                           std::string_view server_name = {});
Result<std::unique_ptr<TlsConn>> TlsServer(const Context& ctx, std::unique_ptr<Conn> inner,
                                           std::shared_ptr<const TlsConfig> config);

// Dials "host:port" over TCP and runs a client handshake; the server name defaults to host.
Result<std::unique_ptr<TlsConn>> DialTls(const Context& ctx, std::string_view hostport,
                                         std::shared_ptr<const TlsConfig> config);

}  // namespace corvane::base
