/*
 * Opens a multiplexed yamux tunnel to a gateway. Open dials directly over TCP or TLS 1.3, or
 * through an HTTP(S) proxy, then sends an HTTP CONNECT that asks for the yamux protocol. When a
 * plain proxy answers without the protocol header, Open runs TLS to the gateway over that relay
 * and repeats the CONNECT. The resulting session backs a TunnelClient. Its background loop hands
 * each stream the gateway opens to a TunnelClientServer, while the client opens its own streams
 * for raw dials, CONNECT dials, token updates and an HTTP client. NewClient bounds the whole
 * set-up with kOpenTimeout.
 */
#include <atomic>
#include <mutex>

#include "base/select.h"
#include "base/task.h"
#include "base/tls.h"
#include "internal/logging/log.h"
#include "pellib/tunnel/internal.h"
#include "pellib/tunnel/server.h"
#include "pellib/tunnel/tunnel.h"
#include "pellib/vantry/vantry.h"
#include "yamux/session.h"

namespace corvane::pellib::tunnel {

using base::Errorf;
using base::Fail;
using base::Ok;

namespace {

// Whether an open failure means that the session is gone for good.
bool IsTunnelDown(const base::Error& e) {
  // These three yamux errors mean no further stream can be opened on this session.
  return base::Is(e, yamux::ErrSessionShutdown()) || base::Is(e, yamux::ErrRemoteGoAway()) ||
         base::Is(e, yamux::ErrStreamsExhausted());
}

base::Error OpenError(const base::Error& cause, std::string_view other) {
  // Tunnel-down causes are prefixed with ErrTunnelDown and every other cause with the caller's
  // text, so the message shows which case applied.
  if (IsTunnelDown(cause)) return Errorf("{}: {}", ErrTunnelDown(), cause);
  return Errorf("{}: {}", other, cause);
}

// After ctx ended, a failure of the exchange is reported as the context's error.
base::Error OrContextError(const base::Context& ctx, const base::Error& e) {
  // When a dial is cut short because ctx ended, the context's own error, such as a deadline, is
  // more telling than the broken read or connect.
  if (auto err = ctx.Err()) return *err;
  return e;
}

// Wraps one yamux session. Start must run once before Close, because Close calls loop_cancel_,
// which only Start sets. The loop owns copies of the session and handler pointers, so it does not
// depend on this object staying alive.
class TunnelClient final : public Client, public std::enable_shared_from_this<TunnelClient> {
 public:
  TunnelClient(std::shared_ptr<yamux::Session> sess, std::shared_ptr<TunnelClientServer> handler)
      : sess_(std::move(sess)), handler_(std::move(handler)) {}

  // Cancelling the loop's context makes Loop close the session; the loop task is then dropped.
  ~TunnelClient() override {
    if (loop_cancel_) loop_cancel_();
    loop_task_ = {};
  }

  void Start(const base::Context& parent) {
    auto [ctx, cancel] = base::WithCancel(parent);
    loop_ctx_ = ctx;
    loop_cancel_ = cancel;
    // The lambda captures shared pointers and the context by value, not this, so the loop can
    // outlive the TunnelClient.
    loop_task_ = base::Task::Start([sess = sess_, handler = handler_, ctx = ctx, cancel = cancel] {
      Loop(sess, handler, ctx, cancel);
    }, base::kSmallStack, "tunnel-loop");
  }

  // Only cancels; the session is closed by Loop once it sees the cancellation.
  void Close() override { loop_cancel_(); }

  // The channel belongs to the session, so it also fires when the gateway ends the session, not
  // only after Close.
  base::Chan<std::monostate>& CloseChannel() override { return sess_->CloseChan(); }

  // Opens a bare stream with no context and no stream-type byte; the caller speaks directly on it.
  base::Result<std::unique_ptr<base::Conn>> Dial() override {
    auto s = sess_->Open();
    if (!s) return Fail(OpenError(s.error(), "failed to open connection over tunnel"));
    return std::unique_ptr<base::Conn>(std::move(*s));
  }

  base::Result<std::unique_ptr<base::Conn>> DialConnect(const base::Context& ctx, std::string_view addr) override;
  base::Status UpdateToken(const base::Context& ctx, std::string_view token) override;

  std::shared_ptr<StreamHTTPClient> HTTPClient() override {
    // A weak pointer keeps the HTTP client from holding the session open; once the session is
    // gone, every dial fails with ErrSessionShutdown.
    std::weak_ptr<yamux::Session> weak = sess_;
    return std::make_shared<StreamHTTPClient>([weak]() -> base::Result<std::unique_ptr<base::Conn>> {
      auto sess = weak.lock();
      if (!sess) return Fail(yamux::ErrSessionShutdown());
      auto s = sess->Open();
      if (!s) return Fail(s.error());
      return std::unique_ptr<base::Conn>(std::move(*s));
    });
  }

 private:
  // Runs the accept loop on its own task and waits for ctx to end. The context can end by Close,
  // by parent cancellation, or by the accept loop calling cancel after an Accept failure. The
  // session is then closed, which unblocks Accept, and the serving task is joined.
  static void Loop(std::shared_ptr<yamux::Session> sess, std::shared_ptr<TunnelClientServer> handler,
                   base::Context ctx, base::CancelFunc cancel) {
    base::Task serving = base::Task::Start([sess, handler, ctx, cancel] {
      for (;;) {
        auto st = sess->Accept(ctx);
        if (!st) {
          // Accept failures after the session closed or ctx ended are the normal shutdown path and
          // are not logged.
          if (!sess->IsClosed() && !ctx.Done()) {
            logging::Error("tunnel client: failed to start mux HTTP server", {st.error()});
          }
          break;
        }
        // The stream is shared so the detached serving task can keep it alive after this
        // iteration.
        std::shared_ptr<base::Conn> stream(std::move(*st));
        auto started = base::Task::TryDetached([handler, ctx, stream]() mutable {
          handler->ServeStream(ctx, stream);
        });
        if (!started) {
          // Out of threads: this stream is refused, the session and the next streams go on.
          logging::Error("tunnel client: unable to serve a stream", {started.error()});
          // The FIN is written here: Close alone would leave it to a task of its own.
          (void)stream->CloseWrite();
          stream->Close();
        }
      }
      logging::Debug("tunnel client: mux HTTP server stopped");
      // Cancelling here means a failed Accept also ends Loop's wait, so the session is closed and
      // the join can finish.
      cancel();
    }, base::kSmallStack, "tunnel-serve");
    ctx.Wait();
    // Closing the session before the join is required, because Accept may still be blocked and the
    // join would otherwise never return.
    sess->Close();
    serving.Join();
  }

  std::shared_ptr<yamux::Session> sess_;
  std::shared_ptr<TunnelClientServer> handler_;
  base::Context loop_ctx_ = base::Context::Background();
  base::CancelFunc loop_cancel_;
  base::Task loop_task_;
};

// The CONNECT exchange on a new HTTP stream.
base::Result<std::unique_ptr<base::Conn>> ConnectExchange(const base::Context& ctx, yamux::Session& sess,
                                                          const std::string& addr) {
  auto opened = sess.Open(ctx);
  if (!opened) return Fail(OpenError(opened.error(), "failed to open connection over tunnel"));
  std::unique_ptr<base::Conn> stream = std::move(*opened);
  // The lambda below always assigns result; this value is never returned.
  base::Result<std::unique_ptr<base::Conn>> result = Fail("unset");
  {
    // While the exchange runs, the guard closes the stream if ctx ends, so a blocked read or write
    // returns an error instead of hanging.
    base::CloseOnDone watch(ctx, *stream);
    result = [&]() -> base::Result<std::unique_ptr<base::Conn>> {
      if (auto w = stream->Write(std::string_view(&kStreamTypeHTTP, 1)); !w) {
        return Fail(Errorf("unable to write HTTP stream type: {}", w.error()));
      }
      if (auto w = WriteConnect(*stream, addr, {}); !w) {
        return Fail(Errorf("failed to write CONNECT request: {}", w.error()));
      }
      std::string buffered;
      auto head = base::ReadResponseHead(*stream, buffered);
      if (!head) return Fail(Errorf("failed to read CONNECT response: {}", head.error()));
      if (head->status == 200) return WithBuffered(std::move(stream), std::move(buffered));
      auto body = ReadBody(*stream, buffered, *head);
      std::string text = body ? *body : std::string();
      if (head->status == 403) return Fail(Errorf("{}: {}", vantry::ErrForbidden(), text));
      if (head->status == 401) return Fail(Errorf("{}: {}", vantry::ErrUnauthorized(), text));
      return Fail(Errorf("expected 200 OK CONNECT response, but got {}: {}", head->status, text));
    }();
  }
  // A stream that was won just as ctx ended is closed, so a cancelled caller never receives a live
  // connection.
  if (ctx.Done() && result) {
    (*result)->Close();
    return Fail(*ctx.Err());
  }
  if (!result && ctx.Done()) return Fail(*ctx.Err());
  return result;
}

// Runs ConnectExchange on a detached task and waits for either its result or the end of ctx. The
// channel holds one result, so the task can deposit it even when no one is waiting any more.
base::Result<std::unique_ptr<base::Conn>> TunnelClient::DialConnect(const base::Context& ctx, std::string_view addr) {
  using Out = base::Result<std::unique_ptr<base::Conn>>;
  auto ch = std::make_shared<base::Chan<std::shared_ptr<Out>>>(1);
  auto started = base::Task::TryDetached([ch, ctx, sess = sess_, target = std::string(addr)] {
    auto r = std::make_shared<Out>(ConnectExchange(ctx, *sess, target));
    // A successful stream that cannot be delivered is closed here.
    if (!ch->TrySend(r) && *r) (**r)->Close();
  });
  if (!started) return Fail(Errorf("unable to open connection over tunnel: {}", started.error()));
  std::optional<std::shared_ptr<Out>> got;
  base::Select(base::RecvCase(*ch, got), base::DoneCase(ctx));
  // The caller gave up before the exchange finished.
  if (!got) {
    // The caller gave up: whatever the exchange still brings is closed. The exchange itself
    // watches ctx, so it ends soon.
    // Without a thread for it, the stream closes when the exchange drops the last hold on
    // the channel, only later.
    (void)base::Task::TryDetached([ch] {
      auto r = ch->Recv(base::Context::Background());
      if (r && **r) (***r)->Close();
    });
    return Fail(*ctx.Err());
  }
  Out out = std::move(**got);
  // A failure that coincides with the end of ctx is reported as the context's error.
  if (!out && ctx.Done()) return Fail(*ctx.Err());
  return out;
}

// Sends a token on a control stream in this format: one kStreamTypeControl byte, a two-byte
// big-endian length, then the token bytes. For a 300-byte token the length bytes are 0x01 0x2C.
// The exchange ends when the gateway sends one reply byte back. The stream is opened under the
// caller's context, and the writes and the read are bounded by kTokenUpdateTimeout.
base::Status TunnelClient::UpdateToken(const base::Context& parent, std::string_view token) {
  // The length must fit two bytes, so at most 65535 bytes are allowed.
  if (token.size() > 0xffff) return Fail(Errorf("token of {} bytes does not fit the tunnel's 16-bit length", token.size()));
  auto opened = sess_->Open(parent);
  if (!opened) return Fail(OpenError(opened.error(), "unable to open connection over tunnel"));
  std::unique_ptr<yamux::Stream> stream = std::move(*opened);
  // A gateway that never answers must not hold the caller forever.
  auto [ctx, cancel] = base::WithTimeout(parent, kTokenUpdateTimeout);
  base::CancelOnExit guard(cancel);
  base::CloseOnDone watch(ctx, *stream);
  // Every exit closes the stream. A failure after the timeout or cancellation also carries the
  // context's error.
  auto done = [&](base::Status s) -> base::Status {
    stream->Close();
    if (!s && ctx.Done()) return Fail(Errorf("{}: {}", s.error(), *ctx.Err()));
    return s;
  };
  if (auto w = stream->Write(std::string_view(&kStreamTypeControl, 1)); !w) {
    return done(Fail(Errorf("unable to write control header: {}", w.error())));
  }
  const char len[2] = {static_cast<char>((token.size() >> 8) & 0xff), static_cast<char>(token.size() & 0xff)};
  if (auto w = stream->Write(std::string_view(len, 2)); !w) {
    return done(Fail(Errorf("unable to write token length: {}", w.error())));
  }
  if (auto w = stream->Write(token); !w) return done(Fail(Errorf("unable to write token: {}", w.error())));
  char reply;
  if (auto r = stream->ReadFull(std::span<char>(&reply, 1)); !r) {
    return done(Fail(Errorf("unable to read token update response: {}", r.error())));
  }
  return done(Ok());
}

// Reads a CONNECT answer and checks its status; the body becomes part of the error.
base::Result<base::ResponseHead> ReadConnectAnswer(base::Conn& conn, std::string& buffered, std::string_view read_error) {
  // Reads only the response head and prefixes a read failure with the given text; the caller
  // checks the status.
  auto head = base::ReadResponseHead(conn, buffered);
  if (!head) return Fail(Errorf("{}: {}", read_error, head.error()));
  return head;
}

std::string StatusText(const base::ResponseHead& h) {
  // Gives "200 OK", or just "200" when the reason phrase is empty.
  return h.reason.empty() ? std::to_string(h.status) : std::to_string(h.status) + " " + h.reason;
}

// ctx bounds the set-up and caller_ctx is the caller's own context. A set-up failure gains ctx's
// error only when ctx ended and caller_ctx did not, that is when the set-up timed out. The loop
// started at the end runs under caller_ctx, so the session outlives the set-up limit.
base::Result<std::shared_ptr<Client>> Open(const base::Context& caller_ctx, const base::Context& ctx,
                                           std::string_view gateway_url, std::string_view token,
                                           const ProxyConfig* proxy, const ClientOptions& opts) {
  // A proxy with an empty url counts as no proxy.
  const bool use_proxy = proxy && !proxy->url.empty();
  std::optional<ParsedURL> proxy_url;
  if (use_proxy) {
    auto p = ParseURL(proxy->url);
    if (!p) return Fail(p.error());
    proxy_url = *p;
  }
  auto gw = ParseURL(gateway_url);
  if (!gw) return Fail(gw.error());
  // The host and port string serves both as the direct dial address and as the CONNECT target.
  const std::string target = HostWithPort(*gw);

  std::unique_ptr<base::Conn> conn;
  bool encrypted = false;
  base::Headers headers;
  if (!use_proxy) {
    if (gw->scheme == "http") {
      auto c = base::DialTcp(ctx, target);
      if (!c) return Fail(Errorf("failed to connect to endpoint: {}", OrContextError(ctx, c.error())));
      conn = std::move(*c);
    } else if (gw->scheme == "https") {
      base::TlsOptions o;
      o.alpn = {"http/1.1"};
      o.min_version = base::kTls13;
      o.system_roots = true;
      auto cfg = base::TlsConfig::NewClient(o);
      if (!cfg) return Fail(Errorf("failed to connect to endpoint: {}", cfg.error()));
      auto c = base::DialTls(ctx, target, *cfg);
      if (!c) return Fail(Errorf("failed to connect to endpoint: {}", OrContextError(ctx, c.error())));
      conn = std::move(*c);
      encrypted = true;
    } else {
      return Fail(Errorf("unsupported endpoint scheme: {}", gw->scheme));
    }
    // In a direct connection the gateway itself reads the bearer token from Proxy-Authorization.
    headers.Add("Proxy-Authorization", "Bearer " + std::string(token));
    headers.Add(std::string(kProtocolHeader), std::string(kProtocolYamux));
  } else {
    if (proxy_url->scheme != "http" && proxy_url->scheme != "https") {
      return Fail(Errorf("unsupported proxy scheme: {}", proxy_url->scheme));
    }
    auto c = DialProxy(ctx, *proxy_url, *proxy);
    if (!c) return Fail(Errorf("failed to connect to proxy: {}", OrContextError(ctx, c.error())));
    conn = std::move(*c);
    encrypted = proxy_url->scheme == "https";
    // The first CONNECT through a proxy carries the proxy's own headers and credentials, not the
    // gateway token. The token is sent only in the inner CONNECT once TLS to the gateway is up.
    headers = proxy->connect_headers;
    proxy->auth.SetProxyAuthorizationHeader(headers);
    headers.Set(kProtocolHeader, std::string(kProtocolYamux));
  }

  // Every failure from here on closes the connection (it is owned by `conn`); the guard
  // closes it too when the set-up runs out of time, which turns a hung read into an error.
  std::optional<base::CloseOnDone> watch;
  watch.emplace(ctx, *conn);
  auto fail = [&](const base::Error& e) -> base::Result<std::shared_ptr<Client>> {
    conn->Close();
    if (ctx.Done() && !caller_ctx.Done()) return Fail(Errorf("{}: {}", e, *ctx.Err()));
    return Fail(e);
  };

  if (auto w = WriteConnect(*conn, target, headers); !w) return fail(Errorf("failed to send CONNECT request: {}", w.error()));
  logging::Debug("tunnel client: sent CONNECT request", {{"url", target}, {"method", "CONNECT"}});
  std::string buffered;
  auto head = ReadConnectAnswer(*conn, buffered, "failed to read CONNECT response");
  if (!head) return fail(head.error());
  logging::Debug("tunnel client: received CONNECT response", {{"status", StatusText(*head)}});
  if (head->status != 200) {
    auto body = ReadBody(*conn, buffered, *head);
    return fail(Errorf("CONNECT response must be 200, got {}: {}", head->status, body ? *body : std::string()));
  }

  // The protocol header marks an answer from the gateway itself, and any value other than yamux is
  // rejected.
  if (auto proto = head->headers.Get(kProtocolHeader)) {
    if (*proto != kProtocolYamux) return fail(Errorf("unknown Pellory tunnel protocol: {}", *proto));
    logging::Debug("tunnel client: using pelmux protocol over tunnel");
  } else {
    // A plain proxy now relays to the gateway: TLS to the gateway, then the real CONNECT.
    logging::Debug("tunnel client: dialing TLS over tunnel");
    // The proxy's TLS settings are reused when present, but the settings below always force TLS
    // 1.3, the http/1.1 ALPN value and the gateway's host name.
    base::TlsOptions o = use_proxy && proxy->tls_config ? *proxy->tls_config : base::TlsOptions{};
    o.alpn = {"http/1.1"};
    o.min_version = base::kTls13;
    if (o.max_version < base::kTls13) o.max_version = base::kTls13;
    o.server_name = gw->hostname;
    auto cfg = base::TlsConfig::NewClient(o);
    if (!cfg) return fail(Errorf("failed to handshake TLS over tunnel: {}", cfg.error()));
    // The guard refers to the current connection object, so it is dropped before ownership moves
    // into the TLS layer. At 813 a new guard is set on the TLS connection. The handshake has its
    // own five-second limit inside ctx.
    watch.reset();
    auto [hs_ctx, hs_cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
    base::CancelOnExit hs_guard(hs_cancel);
    auto tls = base::TlsClient(hs_ctx, WithBuffered(std::move(conn), std::move(buffered)), *cfg, gw->hostname);
    // The buffered bytes now sit inside the wrapped connection; clearing the string lets it
    // collect the inner answer.
    buffered.clear();
    // fail cannot be used here, because conn was moved into the TLS attempt, but the same
    // context-error suffix rule applies.
    if (!tls) {
      auto e = Errorf("failed to handshake TLS over tunnel: {}", tls.error());
      if (ctx.Done() && !caller_ctx.Done()) return Fail(Errorf("{}: {}", e, *ctx.Err()));
      return Fail(e);
    }
    conn = std::move(*tls);
    encrypted = true;
    watch.emplace(ctx, *conn);
    base::Headers inner;
    inner.Add("Proxy-Authorization", "Bearer " + std::string(token));
    inner.Add(std::string(kProtocolHeader), std::string(kProtocolYamux));
    if (auto w = WriteConnect(*conn, target, inner); !w) {
      return fail(Errorf("failed to send tunnel CONNECT request over proxied TLS connection: {}", w.error()));
    }
    logging::Debug("tunnel client: sent tunnel CONNECT request over proxied TLS connection",
                   {{"url", target}, {"method", "CONNECT"}});
    auto inner_head =
        ReadConnectAnswer(*conn, buffered, "failed to read tunnel CONNECT response over proxied TLS connection");
    if (!inner_head) return fail(inner_head.error());
    logging::Debug("tunnel client: received tunnel CONNECT response over proxied TLS connection",
                   {{"status", StatusText(*inner_head)}});
    if (inner_head->status != 200) {
      auto body = ReadBody(*conn, buffered, *inner_head);
      return fail(Errorf("CONNECT response must be 200, got {}: {}", inner_head->status, body ? *body : std::string()));
    }
    auto inner_proto = inner_head->headers.Get(kProtocolHeader);
    if (!inner_proto || *inner_proto != kProtocolYamux) {
      return fail(Errorf("tunnel CONNECT response has unknown protocol: {}",
                         inner_proto ? *inner_proto : std::string_view()));
    }
  }
  // The guard is removed before the connection goes to yamux. ctx is checked once more, because
  // the guard may already have closed the connection.
  watch.reset();
  if (ctx.Done()) return fail(*ctx.Err());

  logging::Debug("tunnel client: creating yamux session over tunnel connection");
  // Bytes read past the CONNECT head are the start of the yamux traffic, so they are put back in
  // front of the stream.
  auto sess = yamux::Session::Client(WithBuffered(std::move(conn), std::move(buffered)));
  if (!sess) return Fail(Errorf("failed to create yamux client: {}", sess.error()));
  std::shared_ptr<yamux::Session> shared(std::move(*sess));

  std::optional<ProxyConfig> proxy_copy;
  if (use_proxy) proxy_copy = *proxy;
  // The handler receives its own copy of the proxy settings, whether the link is encrypted, and
  // the observer option.
  auto handler = std::make_shared<TunnelClientServer>(std::move(proxy_copy), encrypted, opts.observer);
  auto client = std::make_shared<TunnelClient>(shared, handler);
  client->Start(caller_ctx);
  logging::Debug("tunnel client: created tunnel client successfully");
  return std::shared_ptr<Client>(client);
}

}  // namespace

// Sends one HTTP/1.1 request on a fresh tunnel stream and closes the stream afterwards;
// "Connection: close" tells the peer no second request follows. ctx closes the stream if it ends
// mid-exchange, and a failure then reports the context's error.
base::Result<base::HttpResponse> StreamHTTPClient::Do(const base::Context& ctx, const base::HttpRequest& req) const {
  auto url = ParseURL(req.url);
  if (!url) return Fail(url.error());
  auto conn = dial_();
  if (!conn) return Fail(conn.error());
  base::CloseOnDone watch(ctx, **conn);
  auto out = [&]() -> base::Result<base::HttpResponse> {
    base::RequestHead head;
    head.method = req.method;
    std::string_view rest = std::string_view(req.url).substr(req.url.find("://") + 3);
    auto slash = rest.find('/');
    head.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    head.headers.Add("Host", url->host);
    for (const auto& [name, value] : req.headers) head.headers.Add(name, value);
    // A POST or PUT with an empty body still sends "Content-Length: 0".
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      head.headers.Set("Content-Length", std::to_string(req.body.size()));
    }
    head.headers.Set("Connection", "close");
    auto text = base::FormatRequestHead(head);
    if (!text) return Fail(text.error());
    if (auto w = (*conn)->Write(*text + req.body); !w) return Fail(w.error());
    std::string buffered;
    auto answer = base::ReadResponseHead(**conn, buffered);
    if (!answer) return Fail(answer.error());
    base::HttpResponse resp;
    resp.status = answer->status;
    for (const auto& f : answer->headers.Fields()) resp.headers.emplace_back(f.name, f.value);
    // The body is limited to 64u << 20 bytes, which is 67108864 (64 MiB). The method is passed
    // along with the response head.
    auto body = ReadBody(**conn, buffered, *answer, 64u << 20, req.method);
    if (!body) return Fail(body.error());
    resp.body = std::move(*body);
    return resp;
  }();
  (*conn)->Close();
  if (!out && ctx.Done()) return Fail(*ctx.Err());
  return out;
}

base::Result<std::shared_ptr<Client>> NewClient(const base::Context& ctx, std::string_view gateway_url,
                                                std::string_view token, const ProxyConfig* proxy,
                                                const std::vector<ClientOption>& options) {
  ClientOptions opts;
  // Options are applied in order, so a later option can overwrite what an earlier one set.
  for (const auto& o : options) o(opts);
  // A silent gateway or proxy must not stall the session: the set-up has a limit of its own.
  auto [setup_ctx, cancel] = base::WithTimeout(ctx, kOpenTimeout);
  base::CancelOnExit guard(cancel);
  // The unbounded ctx goes in as caller_ctx, so the running session is not cut off by the set-up
  // timeout.
  return Open(ctx, setup_ctx, gateway_url, token, proxy, opts);
}

}  // namespace corvane::pellib::tunnel
