// A TLS client that presents a browser-like ClientHello, as close as OpenSSL allows.
//
// For each fingerprint key the client offers the browser's cipher suites and their order,
// its groups (key-share curves) in order, its signature algorithms, its ALPN list and its
// version range. What OpenSSL cannot imitate: GREASE values, the order and set of
// extensions (OpenSSL writes its own), extensions it does not implement (for example
// compress_certificate, application_settings, encrypted_client_hello, padding sizes chosen
// by the browser), post-quantum hybrid key shares (X25519Kyber768/X25519MLKEM768 need a
// provider Debian's OpenSSL 3.0 lacks), and browser randomisation of extension order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace corvane::platform::tlsfingerprint {

// Written to a TLS result's "implementation" for handshakes made by this client.
inline constexpr std::string_view kImplementation = "tlsfingerprint";

struct Fingerprint {
  std::string key;
  std::string cipher_list;   // TLS 1.2 and below, OpenSSL names, in the browser's order
  std::string ciphersuites;  // TLS 1.3, in the browser's order
  std::string groups;        // key-share groups in order
  std::string sigalgs;       // signature algorithms in order
  std::vector<std::string> alpn;
  uint16_t min_version = 0x0303;
  uint16_t max_version = 0x0304;
  bool randomized = false;   // shuffle suites and groups per handshake
};

// The fingerprint of a key: "chrome", "firefox", "safari", "ios", "edge", "android",
// "randomized" or "openssl" (OpenSSL's own ClientHello). Case matters.
base::Result<Fingerprint> Lookup(std::string_view key);

// A finished client connection.
class FingerprintConn : public base::Conn {
 public:
  virtual uint16_t Version() const = 0;
  virtual uint16_t CipherSuite() const = 0;
  virtual std::string NegotiatedProtocol() const = 0;
  virtual std::string ServerName() const = 0;
  virtual std::vector<std::string> PeerCertificatesDer() const = 0;
};

// Runs the handshake over inner, bounded by ctx, verifying the server's chain against the
// system trust store for server_name. min_version raises the fingerprint's lowest version.
base::Result<std::unique_ptr<FingerprintConn>> Handshake(const base::Context& ctx, std::unique_ptr<base::Conn> inner,
                                                         const Fingerprint& fp, std::string_view server_name,
                                                         uint16_t min_version);

}  // namespace corvane::platform::tlsfingerprint
