#include "platform/tlsfingerprint/tlsfingerprint.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <sstream>

namespace corvane::platform::tlsfingerprint {

using base::Errorf;
using base::Fail;
using base::Ok;

namespace {

constexpr const char* kTls13Chrome = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Chrome =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
constexpr const char* kSigalgsChrome =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512";
constexpr const char* kTls12Safari =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA";
constexpr const char* kSigalgsSafari =
    "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256:rsa_pkcs1_sha256:ecdsa_secp384r1_sha384:ECDSA+SHA1:"
    "rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha512:rsa_pkcs1_sha1";

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ':')) out.push_back(item);
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& x : v) out += (out.empty() ? "" : ":") + x;
  return out;
}

std::string SslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

}  // namespace

base::Result<Fingerprint> Lookup(std::string_view key) {
  Fingerprint fp;
  fp.key.assign(key);
  const std::vector<std::string> h2 = {"h2", "http/1.1"};
  if (key == "chrome") {
    fp = {fp.key, kTls12Chrome, kTls13Chrome, "X25519:P-256:P-384", kSigalgsChrome, h2};
  } else if (key == "edge") {
    fp = {fp.key, kTls12Chrome, kTls13Chrome, "X25519:P-256:P-384", kSigalgsChrome, h2};
  } else if (key == "android") {
    fp = {fp.key, kTls12Chrome, kTls13Chrome, "X25519:P-256:P-384", kSigalgsChrome, h2};
  } else if (key == "firefox") {
    fp = {fp.key,
          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
          "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
          "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
          "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
          "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
          "X25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072",
          "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:"
          "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
          "ECDSA+SHA1:rsa_pkcs1_sha1",
          h2};
  } else if (key == "safari" || key == "ios") {
    fp = {fp.key, kTls12Safari, kTls13Chrome, "X25519:P-256:P-384:P-521", kSigalgsSafari, h2};
  } else if (key == "randomized") {
    fp = {fp.key, kTls12Chrome, kTls13Chrome, "X25519:P-256:P-384:P-521", kSigalgsChrome, h2};
    fp.randomized = true;
  } else if (key == "openssl") {
    fp = {fp.key, "", "", "", "", {}};
  } else {
    return Fail(fmt::format("unknown client hello id: '{}'", key));
  }
  return fp;
}

namespace {

// TLS over any base::Conn: OpenSSL works on memory buffers, and this class moves the bytes
// between them and the stream below. One reader and one writer may run at once.
class Conn final : public FingerprintConn {
 public:
  Conn(std::unique_ptr<base::Conn> inner, SSL_CTX* ctx, SSL* ssl, BIO* rbio, BIO* wbio)
      : inner_(std::move(inner)), ctx_(ctx), ssl_(ssl), rbio_(rbio), wbio_(wbio) {}
  ~Conn() override {
    SSL_free(ssl_);  // frees both memory buffers
    SSL_CTX_free(ctx_);
  }

  // Runs the handshake until done; bounded by the inner stream's deadline and closing.
  base::Status Handshake() {
    for (;;) {
      int r;
      int err;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (auto f = Flush(); !f) return f;
      if (r == 1) return Ok();
      if (err != SSL_ERROR_WANT_READ) {
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK) {
          return Fail(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v)));
        }
        return Fail("tls: handshake failed: " + SslErrors());
      }
      if (auto f = Feed(); !f) return f;
    }
  }

  base::Result<std::size_t> Read(std::span<char> buf) override {
    std::lock_guard reader(read_mu_);
    for (;;) {
      if (closed_.load()) return Fail(base::ErrNetClosed());
      std::size_t n = 0;
      int r, err;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (auto f = Flush(); !f) return Fail(f.error());
      if (r == 1) return n;
      if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (err != SSL_ERROR_WANT_READ) return Fail("tls: read failed: " + SslErrors());
      auto f = Feed();
      if (!f) {
        if (base::Is(f.error(), base::ErrEof())) return std::size_t{0};
        return Fail(f.error());
      }
    }
  }

  base::Status Write(std::string_view data) override {
    if (closed_.load()) return Fail(base::ErrNetClosed());
    while (!data.empty()) {
      std::size_t n = 0;
      int r;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      }
      if (auto f = Flush(); !f) return f;
      if (r != 1) return Fail("tls: write failed: " + SslErrors());
      data.remove_prefix(n);
    }
    return Ok();
  }

  base::Status CloseWrite() override {
    {
      std::lock_guard lock(ssl_mu_);
      SSL_shutdown(ssl_);
    }
    if (auto f = Flush(); !f) return f;
    return inner_->CloseWrite();
  }
  void Close() override {
    closed_.store(true);
    inner_->Close();
  }
  void SetReadDeadline(std::optional<TimePoint> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  uint16_t Version() const override { return static_cast<uint16_t>(SSL_version(ssl_)); }
  uint16_t CipherSuite() const override {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    return c ? static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(c)) : 0;
  }
  std::string NegotiatedProtocol() const override {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }
  std::string ServerName() const override {
    const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return n ? n : server_name_;
  }
  std::vector<std::string> PeerCertificatesDer() const override {
    std::vector<std::string> out;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    if (!chain) return out;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      unsigned char* der = nullptr;
      int len = i2d_X509(sk_X509_value(chain, i), &der);
      if (len > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
      OPENSSL_free(der);
    }
    return out;
  }

  std::string server_name_;

 private:
  // Sends what OpenSSL produced, in order.
  base::Status Flush() {
    std::unique_lock ssl_lock(ssl_mu_);
    std::string out;
    char buf[16 * 1024];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    if (out.empty()) return Ok();
    std::lock_guard write_lock(write_mu_);  // taken before the SSL lock is let go: keeps order
    ssl_lock.unlock();
    return inner_->Write(out);
  }

  // Moves one read of the stream below into OpenSSL.
  base::Status Feed() {
    char buf[16 * 1024];
    auto n = inner_->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(base::ErrEof());
    std::lock_guard lock(ssl_mu_);
    BIO_write(rbio_, buf, static_cast<int>(*n));
    return Ok();
  }

  std::unique_ptr<base::Conn> inner_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
  std::mutex ssl_mu_, write_mu_, read_mu_;
  std::atomic<bool> closed_{false};
};

bool IsIP(std::string_view s) {
  std::string t(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

}  // namespace

base::Result<std::unique_ptr<FingerprintConn>> Handshake(const base::Context& ctx, std::unique_ptr<base::Conn> inner,
                                                         const Fingerprint& fp, std::string_view server_name,
                                                         uint16_t min_version) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (!sctx) return Fail("tls: " + SslErrors());
  auto fail = [&](std::string what) -> base::Result<std::unique_ptr<FingerprintConn>> {
    SSL_CTX_free(sctx);
    inner->Close();
    return Fail(what + ": " + SslErrors());
  };
  Fingerprint f = fp;
  if (f.randomized) {
    std::random_device rd;
    std::mt19937 rng(rd());
    auto shuffle = [&](std::string& list) {
      auto v = Split(list);
      std::shuffle(v.begin(), v.end(), rng);
      list = Join(v);
    };
    shuffle(f.cipher_list);
    shuffle(f.ciphersuites);
    shuffle(f.groups);
    if (rng() % 2) f.alpn = {"http/1.1"};
  }
  const uint16_t lowest = std::max(min_version, f.min_version);
  if (SSL_CTX_set_min_proto_version(sctx, lowest) != 1) return fail("tls: bad minimum version");
  if (SSL_CTX_set_max_proto_version(sctx, f.max_version) != 1) return fail("tls: bad maximum version");
  if (!f.cipher_list.empty() && SSL_CTX_set_cipher_list(sctx, f.cipher_list.c_str()) != 1) return fail("tls: cipher list");
  if (!f.ciphersuites.empty() && SSL_CTX_set_ciphersuites(sctx, f.ciphersuites.c_str()) != 1) return fail("tls: suites");
  if (!f.groups.empty() && SSL_CTX_set1_groups_list(sctx, f.groups.c_str()) != 1) return fail("tls: groups");
  if (!f.sigalgs.empty() && SSL_CTX_set1_sigalgs_list(sctx, f.sigalgs.c_str()) != 1) return fail("tls: sigalgs " + f.sigalgs);
  if (!f.alpn.empty()) {
    std::string wire;
    for (const auto& p : f.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    if (SSL_CTX_set_alpn_protos(sctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return fail("tls: alpn");
    }
  }
  if (f.key != "openssl") {
    // Browsers do not offer encrypt-then-MAC; they do ask for OCSP stapling.
    SSL_CTX_set_options(sctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
  }
  if (SSL_CTX_set_default_verify_paths(sctx) != 1) return fail("tls: system roots");
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);

  SSL* ssl = SSL_new(sctx);
  if (!ssl) return fail("tls: new connection");
  const std::string name(server_name);
  if (f.key != "openssl") SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
  if (IsIP(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);

  base::Conn* raw = inner.get();
  auto conn = std::make_unique<Conn>(std::move(inner), sctx, ssl, rbio, wbio);
  conn->server_name_ = name;
  raw->SetDeadline(ctx.Deadline());
  base::Status hs = base::Ok();
  {
    base::CloseOnDone watch(ctx, *raw);
    hs = conn->Handshake();
  }
  raw->SetDeadline(std::nullopt);
  if (!hs) {
    conn->Close();
    if (auto e = ctx.Err()) return Fail(Errorf("{}: {}", hs.error(), *e));
    return Fail(hs.error());
  }
  return std::unique_ptr<FingerprintConn>(std::move(conn));
}

}  // namespace corvane::platform::tlsfingerprint
