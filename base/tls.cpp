#include "base/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/syserror.h"

namespace corvane::base {

const Error& ErrTlsVerify() {
  static const Error e = Error::New("tls: failed to verify certificate");
  return e;
}
const Error& ErrTlsHandshake() {
  static const Error e = Error::New("tls: handshake failed");
  return e;
}

std::string TlsVersionName(uint16_t version) {
  switch (version) {
    case kTls10: return "TLS 1.0";
    case kTls11: return "TLS 1.1";
    case kTls12: return "TLS 1.2";
    case kTls13: return "TLS 1.3";
    default: return fmt::format("0x{:04X}", version);
  }
}

std::string TlsCipherSuiteName(uint16_t suite) {
  const unsigned char id[2] = {static_cast<unsigned char>(suite >> 8), static_cast<unsigned char>(suite & 0xff)};
  // Any SSL object can look suites up by their wire identity; keep one around for it.
  static SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  static SSL* ssl = SSL_new(ctx);
  const SSL_CIPHER* c = SSL_CIPHER_find(ssl, id);
  if (c != nullptr) {
    if (const char* name = SSL_CIPHER_standard_name(c)) return name;
  }
  return fmt::format("0x{:04X}", suite);
}

namespace {

// The reasons on OpenSSL's error queue, oldest first, which empties it.
std::string TakeSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    std::string text = reason ? reason : fmt::format("error {:08x}", e);
    if (out.find(text) != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "unknown error" : out;
}

Error SslError(std::string_view what) { return Errorf("tls: {}: {}", what, TakeSslErrors()); }

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

BioPtr MemBio(std::string_view pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

Result<std::vector<X509Ptr>> ParseCertsPem(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  // Reading stops with a "no start line" error at the end of the data; anything else is real.
  unsigned long e = ERR_peek_last_error();
  if (e != 0 && ERR_GET_REASON(e) != PEM_R_NO_START_LINE) return Fail(SslError("unable to parse certificate"));
  ERR_clear_error();
  if (out.empty()) return Fail("tls: no certificate found in PEM data");
  return out;
}

bool IsIpLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

bool VerifyCodeIsUnknownAuthority(long code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

// ---- a socket BIO that never raises SIGPIPE ----

int SockWrite(BIO* b, const char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int SockRead(BIO* b, char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(fd, data, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long SockCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SockCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane socket");
    BIO_meth_set_write(bm, SockWrite);
    BIO_meth_set_read(bm, SockRead);
    BIO_meth_set_ctrl(bm, SockCtrl);
    BIO_meth_set_create(bm, SockCreate);
    return bm;
  }();
  return m;
}

}  // namespace

// ---- configuration ----

struct TlsConfig::Impl {
  TlsOptions opts;
  bool server = false;
  SSL_CTX* ctx = nullptr;
  std::string alpn_wire;
  ~Impl() { SSL_CTX_free(ctx); }
};

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConfig::~TlsConfig() = default;
const TlsOptions& TlsConfig::Options() const { return impl_->opts; }
bool TlsConfig::IsServer() const { return impl_->server; }

namespace {

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* impl = static_cast<const TlsConfig::Impl*>(arg);
  const auto* ours = reinterpret_cast<const unsigned char*>(impl->alpn_wire.data());
  unsigned char* chosen = nullptr;
  unsigned char chosen_len = 0;
  // Walks our list in order, so the server's preference wins.
  if (SSL_select_next_proto(&chosen, &chosen_len, ours, static_cast<unsigned>(impl->alpn_wire.size()), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  *outlen = chosen_len;
  return SSL_TLSEXT_ERR_OK;
}

Status LoadRoots(SSL_CTX* ctx, const TlsOptions& o, bool default_to_system) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!o.ca_pem.empty()) {
    auto certs = ParseCertsPem(o.ca_pem);
    if (!certs) return Fail(Wrap(certs.error(), "tls: unable to load CA certificates"));
    for (auto& c : *certs) {
      if (X509_STORE_add_cert(store, c.get()) != 1) {
        unsigned long e = ERR_peek_last_error();
        if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return Fail(SslError("unable to add CA certificate"));
        ERR_clear_error();
      }
    }
  }
  if (!o.ca_file.empty() && SSL_CTX_load_verify_locations(ctx, o.ca_file.c_str(), nullptr) != 1) {
    return Fail(SslError(fmt::format("unable to load CA file {}", o.ca_file)));
  }
  bool none = o.ca_pem.empty() && o.ca_file.empty();
  if ((o.system_roots || (none && default_to_system)) && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail(SslError("unable to load system roots"));
  }
  return Ok();
}

Status UseCertificate(SSL_CTX* ctx, const TlsCertificate& cert) {
  auto chain = ParseCertsPem(cert.cert_pem);
  if (!chain) return Fail(Wrap(chain.error(), "tls: unable to load certificate"));
  if (SSL_CTX_use_certificate(ctx, (*chain)[0].get()) != 1) return Fail(SslError("unable to use certificate"));
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) return Fail(SslError("unable to add chain certificate"));
  }
  BioPtr bio = MemBio(cert.key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(SslError("unable to parse private key"));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(SslError("private key does not match certificate"));
  }
  return Ok();
}

Result<std::shared_ptr<const TlsConfig>> BuildConfig(const TlsOptions& o, bool server,
                                                     std::unique_ptr<TlsConfig::Impl> impl) {
  ERR_clear_error();
  impl->opts = o;
  impl->server = server;
  impl->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (impl->ctx == nullptr) return Fail(SslError("unable to create context"));
  SSL_CTX* ctx = impl->ctx;
  if (SSL_CTX_set_min_proto_version(ctx, o.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, o.max_version) != 1 || o.min_version > o.max_version) {
    return Fail(Errorf("tls: invalid version range {}..{}", TlsVersionName(o.min_version),
                       TlsVersionName(o.max_version)));
  }
  // Peers that end the stream without close_notify are common (HTTP/1.0 style); treat it as
  // the end of the stream. Renegotiation is never needed and complicates full-duplex use.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // The chain sent is the one configured, never one completed from the trust store.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
  for (const auto& p : o.alpn) {
    if (p.empty() || p.size() > 255) return Fail(Errorf("tls: invalid ALPN protocol \"{}\"", p));
  }
  impl->alpn_wire = AlpnWire(o.alpn);

  if (server) {
    if (!o.certificate) return Fail("tls: a server needs a certificate");
    if (auto s = UseCertificate(ctx, *o.certificate); !s) return Fail(s.error());
    if (o.client_auth != TlsClientAuth::kNone) {
      if (o.ca_pem.empty() && o.ca_file.empty() && !o.system_roots) {
        return Fail("tls: verifying client certificates needs a CA pool");
      }
      if (auto s = LoadRoots(ctx, o, false); !s) return Fail(s.error());
      int mode = SSL_VERIFY_PEER;
      if (o.client_auth == TlsClientAuth::kRequireAndVerify) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(ctx, mode, nullptr);
    }
    if (!o.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, impl.get());
  } else {
    if (o.certificate) {
      if (auto s = UseCertificate(ctx, *o.certificate); !s) return Fail(s.error());
    }
    if (o.insecure_skip_verify) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
      if (auto s = LoadRoots(ctx, o, true); !s) return Fail(s.error());
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    if (!o.alpn.empty() &&
        SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(impl->alpn_wire.data()),
                                static_cast<unsigned>(impl->alpn_wire.size())) != 0) {
      return Fail(SslError("unable to set ALPN protocols"));
    }
  }
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(impl)));
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> TlsConfig::NewClient(const TlsOptions& opts) {
  return BuildConfig(opts, false, std::make_unique<Impl>());
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::NewServer(const TlsOptions& opts) {
  return BuildConfig(opts, true, std::make_unique<Impl>());
}

// ---- connection ----

// Two ways to move ciphertext. Over a socket, OpenSSL reads and writes the descriptor
// itself (non-blocking) and we wait on the socket between attempts. Over any other stream,
// OpenSSL works on memory buffers: we feed it what the stream delivers and write out what it
// produced. In both, OpenSSL is only entered under ssl_mu, and nobody waits while holding it,
// so a reader and a writer can share the connection.
struct TlsConn::Impl {
  std::shared_ptr<const TlsConfig> config;
  SSL* ssl = nullptr;
  SocketConn* sock = nullptr;   // socket mode
  BIO* rbio = nullptr;          // memory mode: ciphertext in, owned by ssl
  BIO* wbio = nullptr;          // memory mode: ciphertext out, owned by ssl
  std::mutex ssl_mu;
  std::mutex read_mu;           // one reader of the stream below at a time
  std::mutex write_mu;          // one writer to the stream below at a time, in order
  std::string pending_out;      // guarded by ssl_mu
  std::atomic<bool> closed{false};
  std::atomic<bool> handshake_done{false};
  std::string server_name;

  ~Impl() { SSL_free(ssl); }

  // Moves what OpenSSL produced into pending_out. Called under ssl_mu.
  void TakeOutput() {
    if (wbio == nullptr) return;
    char buf[16384];
    for (;;) {
      int n = BIO_read(wbio, buf, sizeof buf);
      if (n <= 0) break;
      pending_out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Writes out what OpenSSL produced, in order. A reader passes may_defer: when a writer is
  // busy below, the writer sends the reader's bytes too, so a reader never waits behind a
  // peer that is not reading (both sides would wait on each other).
  Status Flush(Conn& inner, bool may_defer) {
    if (wbio == nullptr) return Ok();
    for (;;) {
      {
        std::lock_guard l(ssl_mu);
        if (pending_out.empty()) return Ok();
      }
      if (!write_mu.try_lock()) {
        if (may_defer) return Ok();
        write_mu.lock();
      }
      for (;;) {
        std::string out;
        {
          std::lock_guard l(ssl_mu);
          out.swap(pending_out);
        }
        if (out.empty()) break;
        if (auto w = inner.Write(out); !w) {
          write_mu.unlock();
          return w;
        }
      }
      write_mu.unlock();
      // Bytes added between our last look and the unlock were left to us; look again.
    }
  }

  // Gets more ciphertext from below.
  Status Fill(Conn& inner) {
    if (sock != nullptr) return sock->WaitReadable();
    std::lock_guard r(read_mu);
    {
      // Another thread may have fed OpenSSL while we waited for read_mu.
      std::lock_guard l(ssl_mu);
      if (BIO_ctrl_pending(rbio) > 0) return Ok();
    }
    char buf[16384];
    auto n = inner.Read(buf);
    if (!n) return Fail(n.error());
    std::lock_guard l(ssl_mu);
    if (*n == 0) {
      BIO_set_mem_eof_return(rbio, 0);
    } else {
      BIO_write(rbio, buf, static_cast<int>(*n));
    }
    return Ok();
  }

  // Calls op (an SSL_* call) until it succeeds or fails for good. Returns its result, or 0
  // when the peer ended the stream.
  template <class Op>
  Result<int> Run(Conn& inner, bool reading, Op op) {
    for (;;) {
      if (closed.load()) return Fail(ErrNetClosed());
      int rc, err;
      int sys_errno = 0;
      long verify = X509_V_OK;
      std::string ssl_errors;
      {
        std::lock_guard l(ssl_mu);
        ERR_clear_error();
        errno = 0;
        rc = op(ssl);
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
        sys_errno = errno;
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
          ssl_errors = TakeSslErrors();
          verify = SSL_get_verify_result(ssl);
        }
        TakeOutput();
      }
      if (auto f = Flush(inner, reading); !f && !(reading && rc > 0)) {
        return Fail(closed.load() ? ErrNetClosed() : f.error());
      }
      if (rc > 0) return rc;
      switch (err) {
        case SSL_ERROR_ZERO_RETURN:
          if (closed.load()) return Fail(ErrNetClosed());
          return 0;
        case SSL_ERROR_WANT_READ:
          if (auto s = Fill(inner); !s) return Fail(closed.load() ? ErrNetClosed() : s.error());
          continue;
        case SSL_ERROR_WANT_WRITE:
          if (sock != nullptr) {
            if (auto s = sock->WaitWritable(); !s) return Fail(s.error());
          }
          continue;
        default:
          break;
      }
      if (closed.load()) return Fail(ErrNetClosed());
      if (!handshake_done.load() && verify != X509_V_OK) {
        bool unknown = VerifyCodeIsUnknownAuthority(verify);
        bool mismatch = verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH;
        return Fail(Error::WithPayload(
            fmt::format("{}: {}", ErrTlsVerify().Message(), X509_verify_cert_error_string(verify)),
            TlsVerifyFailure{static_cast<int>(verify), unknown, mismatch}, {ErrTlsVerify(), ErrTlsHandshake()}));
      }
      bool in_handshake = !handshake_done.load();
      if (err == SSL_ERROR_SYSCALL && sys_errno != 0) {
        if (in_handshake) return Fail(Errorf("{}: {}", ErrTlsHandshake(), SysError("socket", sys_errno)));
        return Fail(SysError("tls", sys_errno));
      }
      if (err == SSL_ERROR_SYSCALL && ssl_errors == "unknown error") return Fail(ErrUnexpectedEof());
      if (in_handshake) return Fail(Errorf("{}: {}", ErrTlsHandshake(), ssl_errors));
      return Fail(Errorf("tls: {}", ssl_errors));
    }
  }
};

TlsConn::TlsConn(std::unique_ptr<Conn> inner, std::unique_ptr<Impl> impl)
    : inner_(std::move(inner)), impl_(std::move(impl)) {}

TlsConn::~TlsConn() = default;

Result<std::size_t> TlsConn::Read(std::span<char> buf) {
  if (buf.empty()) return std::size_t{0};
  int chunk = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
  auto r = impl_->Run(*inner_, true, [&](SSL* s) { return SSL_read(s, buf.data(), chunk); });
  if (!r) return Fail(r.error());
  return static_cast<std::size_t>(*r);
}

Status TlsConn::Write(std::string_view data) {
  while (!data.empty()) {
    // Record-sized pieces keep memory mode from buffering a whole large write.
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 16384));
    auto r = impl_->Run(*inner_, false, [&](SSL* s) { return SSL_write(s, data.data(), chunk); });
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(ErrNetClosed());
    data.remove_prefix(static_cast<std::size_t>(*r));
  }
  return Ok();
}

Status TlsConn::CloseWrite() {
  // SSL_shutdown is called again only to finish sending an alert that did not fit in the
  // socket: once it has been sent, a further call would read, and throw away, incoming data.
  bool first = true;
  auto r = impl_->Run(*inner_, false, [&first](SSL* s) {
    if (first && (SSL_get_shutdown(s) & SSL_SENT_SHUTDOWN)) return 1;
    first = false;
    int rc = SSL_shutdown(s);
    return rc >= 0 ? 1 : rc;
  });
  if (!r) return Fail(r.error());
  return inner_->CloseWrite();
}

void TlsConn::Close() {
  if (impl_->closed.exchange(true)) return;
  // In socket mode close_notify goes out only if nobody is inside OpenSSL and the socket takes
  // it at once; waiting here would defeat Close's purpose of waking blocked calls.
  if (impl_->sock != nullptr && impl_->handshake_done.load() && impl_->ssl_mu.try_lock()) {
    if ((SSL_get_shutdown(impl_->ssl) & SSL_SENT_SHUTDOWN) == 0) SSL_shutdown(impl_->ssl);
    ERR_clear_error();
    impl_->ssl_mu.unlock();
  }
  inner_->Close();
}

void TlsConn::SetReadDeadline(std::optional<TimePoint> t) { inner_->SetReadDeadline(t); }
void TlsConn::SetWriteDeadline(std::optional<TimePoint> t) { inner_->SetWriteDeadline(t); }
std::string TlsConn::LocalAddr() const { return inner_->LocalAddr(); }
std::string TlsConn::RemoteAddr() const { return inner_->RemoteAddr(); }

uint16_t TlsConn::Version() const {
  std::lock_guard l(impl_->ssl_mu);
  return static_cast<uint16_t>(SSL_version(impl_->ssl));
}

uint16_t TlsConn::CipherSuite() const {
  std::lock_guard l(impl_->ssl_mu);
  const SSL_CIPHER* c = SSL_get_current_cipher(impl_->ssl);
  return c ? SSL_CIPHER_get_protocol_id(c) : 0;
}

std::string TlsConn::NegotiatedProtocol() const {
  std::lock_guard l(impl_->ssl_mu);
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(impl_->ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

std::string TlsConn::ServerName() const {
  if (!impl_->config->IsServer()) return impl_->server_name;
  std::lock_guard l(impl_->ssl_mu);
  const char* n = SSL_get_servername(impl_->ssl, TLSEXT_NAMETYPE_host_name);
  return n ? n : "";
}

std::vector<std::string> TlsConn::PeerCertificatesDer() const {
  std::vector<std::string> out;
  auto add = [&](X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
  };
  std::lock_guard l(impl_->ssl_mu);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(impl_->ssl);
  // Some views of the chain leave the peer's own certificate out; put it first then.
  X509* leaf = SSL_get0_peer_certificate(impl_->ssl);
  if (leaf != nullptr && (chain == nullptr || sk_X509_num(chain) == 0 || X509_cmp(sk_X509_value(chain, 0), leaf) != 0)) {
    add(leaf);
  }
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) add(sk_X509_value(chain, i));
  return out;
}

std::vector<std::string> TlsConn::PeerCertificatesPem() const {
  std::vector<std::string> out;
  for (const auto& der : PeerCertificatesDer()) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!x || PEM_write_bio_X509(bio.get(), x.get()) != 1) continue;
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    out.emplace_back(data, static_cast<std::size_t>(n));
  }
  return out;
}

// ---- handshakes ----

namespace {

Result<std::unique_ptr<TlsConn>> Handshake(const Context& ctx, std::unique_ptr<Conn> inner,
                                           std::shared_ptr<const TlsConfig> config, std::string_view server_name) {
  auto fail = [&](Error e) {
    inner->Close();
    return Fail(std::move(e));
  };
  if (!config) return fail(MakeError("tls: no configuration"));
  const TlsOptions& o = config->Options();
  bool server = config->IsServer();
  auto impl = std::make_unique<TlsConn::Impl>();
  impl->config = config;
  ERR_clear_error();
  impl->ssl = SSL_new(config->impl().ctx);
  if (impl->ssl == nullptr) return fail(SslError("unable to create connection"));
  SSL* ssl = impl->ssl;

  if (!server) {
    std::string name(server_name.empty() ? o.server_name : server_name);
    if (!name.empty() && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    impl->server_name = name;
    if (name.empty() && !o.insecure_skip_verify) {
      return fail(MakeError("tls: either a server name or insecure_skip_verify must be set"));
    }
    bool ip = IsIpLiteral(name);
    // Names are sent for SNI; addresses are not (RFC 6066).
    if (!name.empty() && !ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      return fail(SslError("unable to set server name"));
    }
    if (!o.insecure_skip_verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                  : (SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS), SSL_set1_host(ssl, name.c_str()));
      if (ok != 1) return fail(SslError("unable to set verification name"));
    }
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }

  auto* sock = inner->Fd() >= 0 ? dynamic_cast<SocketConn*>(inner.get()) : nullptr;
  if (sock != nullptr) {
    BIO* b = BIO_new(SocketBioMethod());
    if (b == nullptr) return fail(SslError("unable to create socket BIO"));
    BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(sock->Fd())));
    SSL_set_bio(ssl, b, b);
    impl->sock = sock;
  } else {
    impl->rbio = BIO_new(BIO_s_mem());
    impl->wbio = BIO_new(BIO_s_mem());
    if (impl->rbio == nullptr || impl->wbio == nullptr) {
      BIO_free(impl->rbio);
      BIO_free(impl->wbio);
      return fail(SslError("unable to create memory BIO"));
    }
    // An empty input buffer means "wait for more", not the end of the stream.
    BIO_set_mem_eof_return(impl->rbio, -1);
    SSL_set_bio(ssl, impl->rbio, impl->wbio);
  }

  auto conn = std::make_unique<TlsConn>(std::move(inner), std::move(impl));
  if (ctx.Done()) {
    conn->Close();
    return Fail(Errorf("{}: {}", ErrTlsHandshake(), *ctx.Err()));
  }
  Result<int> r;
  {
    // The context bounds the handshake through the stream's deadline and by closing it.
    conn->Inner().SetDeadline(ctx.Deadline());
    // The callback may run on the cancelling thread at any time; `target` is cleared under
    // the lock before the connection can go away.
    struct Target {
      std::mutex mu;
      Conn* conn;
    };
    auto target = std::make_shared<Target>();
    target->conn = &conn->Inner();
    CancelFunc unregister = ctx.AfterDone([target] {
      std::lock_guard l(target->mu);
      if (target->conn != nullptr) target->conn->Close();
    });
    r = conn->impl().Run(conn->Inner(), false, [](SSL* s) { return SSL_do_handshake(s); });
    unregister();
    {
      std::lock_guard l(target->mu);
      target->conn = nullptr;
    }
    conn->Inner().SetDeadline(std::nullopt);
  }
  if (!r || *r == 0) {
    conn->Close();
    if (ctx.Done()) return Fail(Errorf("{}: {}", ErrTlsHandshake(), *ctx.Err()));
    if (r && *r == 0) return Fail(Errorf("{}: {}", ErrTlsHandshake(), ErrUnexpectedEof()));
    if (Is(r.error(), ErrTimeout()) && ctx.Deadline()) {
      return Fail(Errorf("{}: {}", ErrTlsHandshake(), ErrDeadlineExceeded()));
    }
    if (Is(r.error(), ErrTlsHandshake())) return Fail(r.error());
    return Fail(Errorf("{}: {}", ErrTlsHandshake(), r.error()));
  }
  conn->impl().handshake_done.store(true);
  return conn;
}

}  // namespace

Result<std::unique_ptr<TlsConn>> TlsClient(const Context& ctx, std::unique_ptr<Conn> inner,
                                           std::shared_ptr<const TlsConfig> config, std::string_view server_name) {
  if (config && config->IsServer()) {
    inner->Close();
    return Fail("tls: client handshake with a server configuration");
  }
  return Handshake(ctx, std::move(inner), std::move(config), server_name);
}

Result<std::unique_ptr<TlsConn>> TlsServer(const Context& ctx, std::unique_ptr<Conn> inner,
                                           std::shared_ptr<const TlsConfig> config) {
  if (config && !config->IsServer()) {
    inner->Close();
    return Fail("tls: server handshake with a client configuration");
  }
  return Handshake(ctx, std::move(inner), std::move(config), {});
}

Result<std::unique_ptr<TlsConn>> DialTls(const Context& ctx, std::string_view hostport,
                                         std::shared_ptr<const TlsConfig> config) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(Wrap(hp.error(), "dial tls"));
  auto conn = DialTcp(ctx, hostport);
  if (!conn) return Fail(conn.error());
  std::string name = config && config->Options().server_name.empty() ? hp->first : std::string();
  return TlsClient(ctx, std::move(*conn), std::move(config), name);
}

}  // namespace corvane::base
