#include "daemon/internal/policy/macosdriver/listener.h"

#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "base/accept.h"
#include "base/select.h"
#include "base/task.h"
#include "internal/logging/log.h"
#include "platform/procinfo/procinfo.h"

namespace corvane::daemon::policy::macosdriver {

struct PreambleListener::Shared {
  // The close signal: done once Close has been called.
  base::Context done = base::Context::Background();
  base::CancelFunc close;
  base::Chan<std::unique_ptr<base::Conn>> ready{kReadyQueue};
  base::Chan<base::Error> errors{1};
  mutable std::mutex mu;
  std::map<const base::Conn*, FlowMetadata> meta;

  void Forget(const base::Conn* c) {
    std::lock_guard lock(mu);
    meta.erase(c);
  }
};

namespace {

// A verified connection: reads go through the reader that took the preamble, so bytes the
// extension sent right after it are not lost.
class PreambleConn final : public base::Conn {
 public:
  PreambleConn(std::unique_ptr<base::SocketConn> conn, std::shared_ptr<PreambleListener::Shared> shared)
      : conn_(std::move(conn)), reader_(*conn_), shared_(std::move(shared)) {}
  ~PreambleConn() override { Forget(); }

  BufferedReader& Reader() { return reader_; }

  base::Result<std::size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  base::Status Write(std::string_view data) override { return conn_->Write(data); }
  base::Status CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override {
    Forget();
    conn_->Close();
  }
  void SetReadDeadline(std::optional<TimePoint> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { conn_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  // The socket may be spliced by the kernel only once nothing is left in our buffer.
  int Fd() const override { return reader_.Buffered() > 0 ? -1 : conn_->Fd(); }

 private:
  void Forget() {
    std::call_once(forget_once_, [this] { shared_->Forget(this); });
  }

  std::unique_ptr<base::SocketConn> conn_;
  BufferedReader reader_;
  std::shared_ptr<PreambleListener::Shared> shared_;
  std::once_flag forget_once_;
};

}  // namespace

std::shared_ptr<PreambleListener> PreambleListener::New(std::unique_ptr<base::Listener> listener, PeerVerifier verify) {
  if (!verify) {
    logging::Error("macosdriver: NewPreambleListener requires a non-nil PeerVerifier");
    std::abort();
  }
  std::shared_ptr<PreambleListener> l(new PreambleListener());
  l->shared_ = std::make_shared<Shared>();
  auto [done, close] = base::WithCancel(base::Context::Background());
  l->shared_->done = done;
  l->shared_->close = close;
  l->listener_ = std::move(listener);
  l->verify_ = std::move(verify);
  l->pump_ = base::Task::Start([raw = l.get()] { raw->Pump(); }, 0, "preamble-pump");
  return l;
}

PreambleListener::~PreambleListener() {
  Close();
  pump_.Join();
}

void PreambleListener::Pump() {
  try {
    base::RetryingAcceptor acceptor(*listener_, [](const base::Error& err) {
      logging::Error("Shim listener accept failed; retrying", {err});
    });
    for (;;) {
      auto c = acceptor.Accept(base::Context::Background());
      if (!c) {
        // A closed listener ends quietly; any other error goes to one Accept.
        if (!shared_->done.Done()) shared_->errors.TrySend(c.error());
        return;
      }
      auto shared = shared_;
      auto verify = verify_;
      // std::function needs a copyable callable: the socket travels in a shared holder.
      auto holder = std::make_shared<std::unique_ptr<base::SocketConn>>(std::move(*c));
      // Without a thread this one connection is refused (closed with its holder); the
      // listener goes on.
      if (auto st = base::Task::TryDetached([shared, verify, holder] { Receive(shared, verify, std::move(*holder)); },
                                            base::kSmallStack, "preamble");
          !st) {
        logging::Error("Unable to read the preamble of a shim connection", {st.error()});
      }
    }
  } catch (const std::exception& e) {
    logging::Error("Preamble listener panic", {{"error", e.what()}, {"stacktrace", ""}});
  }
}

void PreambleListener::Receive(const std::shared_ptr<Shared>& shared, const PeerVerifier& verify,
                               std::unique_ptr<base::SocketConn> sock) {
  std::string remote = sock->RemoteAddr();
  try {
    // The preamble comes first: the descriptor it names lets the peer check look at one
    // descriptor of the extension instead of all of them. A peer that fails the check is
    // refused as such, whatever it sent.
    sock->SetReadDeadline(std::chrono::system_clock::now() + kPreambleTimeout);
    auto conn = std::make_unique<PreambleConn>(std::move(sock), shared);
    auto meta = ReadPreamble(conn->Reader());
    if (auto s = verify(*conn, meta ? meta->FD : -1); !s) {
      logging::Error("Rejecting connection that did not verify as the network extension", {{"remote", remote}, s.error()});
      conn->Close();
      return;
    }
    if (!meta) {
      logging::Error("Rejecting connection with an invalid preamble", {{"remote", remote}, meta.error()});
      conn->Close();
      return;
    }
    conn->SetReadDeadline(std::nullopt);
    {
      std::lock_guard lock(shared->mu);
      shared->meta[conn.get()] = *meta;
    }
    logging::Debug("Accepted flow from the network extension",
                   {{"dst", meta->DstIP}, {"port", static_cast<int64_t>(meta->DstPort)}, {"hostname", meta->Hostname},
                    {"signingID", meta->SigningID}, {"pid", static_cast<int64_t>(meta->PID)}});
    // A failed hand-over (the listener closed) destroys the connection: closed, entry gone.
    (void)shared->ready.Send(shared->done, std::move(conn));
  } catch (const std::exception& e) {
    logging::Error("Preamble read panic", {{"error", e.what()}, {"stacktrace", ""}});
    if (sock) sock->Close();
  }
}

base::Result<std::unique_ptr<base::Conn>> PreambleListener::Accept(const base::Context& ctx) {
  std::optional<std::unique_ptr<base::Conn>> conn;
  std::optional<base::Error> err;
  switch (base::Select(base::RecvCase(shared_->ready, conn), base::RecvCase(shared_->errors, err),
                       base::DoneCase(shared_->done), base::DoneCase(ctx))) {
    case 0:
      if (conn && *conn) return std::move(*conn);
      return base::Fail(base::ErrNetClosed());
    case 1:
      if (err) return base::Fail(*err);
      return base::Fail(base::ErrNetClosed());
    case 2:
      return base::Fail(base::ErrNetClosed());
    default:
      return base::Fail(*ctx.Err());
  }
}

void PreambleListener::Close() {
  shared_->close();
  listener_->Close();
  // Connections nobody took are closed here: they hold the shared state, and a queue that
  // keeps them would keep it alive for ever. A closed queue refuses later hand-overs.
  shared_->ready.Close();
  while (auto c = shared_->ready.TryRecv()) {
    if (*c) (*c)->Close();
  }
}

std::string PreambleListener::Addr() const { return listener_->Addr(); }
uint16_t PreambleListener::Port() const { return listener_->Port(); }

std::optional<FlowMetadata> PreambleListener::Lookup(const base::Conn* conn) const {
  if (conn == nullptr) return std::nullopt;
  std::lock_guard lock(shared_->mu);
  auto it = shared_->meta.find(conn);
  if (it == shared_->meta.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::daemon::policy::macosdriver
