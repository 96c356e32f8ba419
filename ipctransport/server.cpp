#include "ipctransport/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "base/net.h"
#include "base/select.h"
#include "base/syserror.h"
#include "internal/logging/log.h"
#include "ipctransport/core.h"
#include "ipctransport/wire.h"

namespace corvane::ipctransport {

using namespace std::chrono_literals;

const base::Error& ErrReceivedClosed() {
  static const base::Error e = base::Error::New("the received channel has been closed");
  return e;
}

PeerRule DefaultPeerRule() {
  uid_t self = ::geteuid();
  return [self](uid_t uid) { return uid == 0 || uid == self; };
}

base::Status RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::Wrap(base::SysError("lstat", errno), "unable to inspect " + path));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("refusing to start: {} is a directory", path));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Wrap(base::SysError("unlink", errno), "unable to remove " + path));
  }
  return base::Ok();
}

struct Server::Impl : Core {
  std::string name;
  std::unique_ptr<base::Listener> listener;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  bool encryption = true;
  uint32_t max_msg_size = kDefaultMaxMsgSize;
  bool un_mask = false;
  PeerRule allowed_peers;
  std::chrono::milliseconds handshake_timeout{10000};
  // The socket file this server made, so that closing removes it and nothing newer.
  std::string path;
  dev_t sock_dev = 0;
  ino_t sock_ino = 0;

  std::mutex path_mu;
  void RemoveOwnSocket();
  base::Status Run();
  void AcceptLoop();
  void Serve(std::shared_ptr<base::SocketConn> conn, std::shared_ptr<Aead> aead, uid_t peer);
  void ReadLoop(base::Context cctx, std::shared_ptr<base::SocketConn> conn, std::shared_ptr<Aead> aead, uid_t peer);
  void WriteLoop(base::Context cctx, std::shared_ptr<base::SocketConn> conn, std::shared_ptr<Aead> aead);
};

base::Status Server::Impl::Run() {
  path = SocketPath(name);
  if (auto r = RemoveStaleSocket(path); !r) return r;
  auto l = base::ListenUnix(path);
  if (!l) return base::Fail(l.error());
  // chmod after bind rather than clearing the process-wide creation mask, which would race
  // with files other threads create meanwhile.
  if (un_mask && ::chmod(path.c_str(), 0777) != 0) {
    return base::Fail(base::Wrap(base::SysError("chmod", errno), "unable to open " + path + " to every user"));
  }
  listener = std::move(*l);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    sock_dev = st.st_dev;
    sock_ino = st.st_ino;
  }
  Set(StateListening);
  tasks.Go([this] { AcceptLoop(); }, "ipc-accept");
  return base::Ok();
}

void Server::Impl::RemoveOwnSocket() {
  std::lock_guard lock(path_mu);
  struct stat st {};
  if (sock_ino != 0 && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == sock_dev &&
      st.st_ino == sock_ino) {
    ::unlink(path.c_str());
  }
  sock_ino = 0;
}

void Server::Impl::AcceptLoop() {
  for (;;) {
    auto accepted = listener->Accept(ctx);
    if (!accepted) {
      if (!base::Is(accepted.error(), base::ErrNetClosed()) && !ctx.Done()) {
        logging::Error("Unable to accept next connection to listener", {accepted.error()});
      }
      listener->Close();
      return;
    }
    std::shared_ptr<base::SocketConn> conn = std::move(*accepted);
    auto st = Get();
    if (st == StateClosed || st == StateClosing) {
      conn->Close();
      listener->Close();
      return;
    }
    if (st != StateListening && st != StateDisconnected) {
      logging::Warn("Closing connection as status is not ready", {{"status", std::string(StatusText(st))}});
      conn->Close();
      continue;
    }
    auto cred = base::GetPeerCredentials(conn->Fd());
    if (!cred || !allowed_peers(cred->uid)) {
      if (cred) {
        logging::Warn("Refusing connection from a peer that is not allowed", {{"uid", cred->uid}});
      } else {
        logging::Warn("Refusing connection from a peer that is not allowed", {cred.error()});
      }
      conn->Close();
      continue;
    }
    conn->SetDeadline(std::chrono::system_clock::now() + handshake_timeout);
    base::Result<std::unique_ptr<Aead>> aead = [&] {
      base::CloseOnDone guard(ctx, *conn);
      return ServerHandshake(*conn, encryption, max_msg_size);
    }();
    if (!aead) {
      logging::Error("Closing connection due to handshake error", {aead.error()});
      conn->Close();
      Post(ctx, ErrorEvent(aead.error()));
      continue;
    }
    conn->SetDeadline(std::nullopt);
    // Connected before the next accept, so that a second client is turned away at once.
    Set(StateConnected);
    std::shared_ptr<Aead> shared_aead = std::move(*aead);
    uid_t peer = cred->uid;
    tasks.Go([this, conn, shared_aead, peer] { Serve(conn, shared_aead, peer); }, "ipc-conn");
  }
}

void Server::Impl::Serve(std::shared_ptr<base::SocketConn> conn, std::shared_ptr<Aead> aead, uid_t peer) {
  auto [cctx, ccancel] = base::WithCancel(ctx);
  tasks.Go([this, cctx, conn, aead] { WriteLoop(cctx, conn, aead); }, "ipc-write");
  // The owner learns of the connection before its first message.
  Post(ctx, StateEvent(StateConnected));
  tasks.Go(
      [this, cctx, ccancel, conn, aead, peer] {
        ReadLoop(cctx, conn, aead, peer);
        ccancel();
      },
      "ipc-read");
  cctx.Wait();
  ccancel();
  conn->Close();
}

void Server::Impl::ReadLoop(base::Context cctx, std::shared_ptr<base::SocketConn> conn, std::shared_ptr<Aead> aead,
                            uid_t peer) {
  logging::Debug("Starting read for new connection");
  const uint64_t bound = FrameBound(max_msg_size, aead != nullptr);
  std::string body;
  for (;;) {
    auto read = ReadFrame(*conn, bound, body);
    if (!read) {
      const base::Error& err = read.error();
      if (Get() == StateClosing || base::Is(err, base::ErrNetClosed())) {
        logging::Debug("Stopping read due to closing connection");
        Set(StateClosed);
        PostClosed("server has closed the connection", kMsgTransportEvent);
        return;
      }
      if (base::Is(err, base::ErrEof())) {
        logging::Debug("Stopping read due to EOF", {{"status", std::string(StatusText(Get()))}});
      } else {
        logging::Error("Unable to read data from client", {err});
      }
      Set(StateDisconnected);
      Post(ctx, StateEvent(StateDisconnected));
      return;
    }
    auto rec = OpenRecord(aead.get(), body);
    if (!rec) {
      Post(cctx, ErrorEvent(rec.error()));
      continue;
    }
    if (!*rec) continue;
    Message m;
    m.msg_type = (*rec)->type;
    m.data = std::move((*rec)->payload);
    m.peer_uid = peer;
    Post(cctx, std::move(m));
  }
}

void Server::Impl::WriteLoop(base::Context cctx, std::shared_ptr<base::SocketConn> conn, std::shared_ptr<Aead> aead) {
  logging::Debug("Starting write for new connection");
  std::string frame;
  for (;;) {
    std::optional<Message> m;
    if (base::Select(base::RecvCase(to_write, m), base::DoneCase(cctx)) == 1) {
      logging::Debug("Stopping write due to context cancellation", {{"status", std::string(StatusText(Get()))}});
      return;
    }
    if (!m) {
      logging::Info("Stopping write as channel is closed");
      return;
    }
    frame.clear();
    if (auto r = BuildFrame(aead.get(), m->msg_type, m->data, frame); !r) {
      logging::Error("Unable to encrypt data", {r.error()});
      continue;
    }
    if (auto r = conn->Write(frame); !r) {
      logging::Error("Unable to flush data", {r.error()});
      continue;
    }
    // The peer's reader is given time between frames.
    (void)base::Sleep(cctx, 2ms);
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Close();
  impl_->end_teardown();
  impl_->tasks.Wait();
}

base::Result<std::unique_ptr<Server>> StartServer(const base::Context& ctx, std::string_view name,
                                                  std::optional<ServerOptions> options) {
  if (auto r = CheckIpcName(name); !r) return base::Fail(r.error());
  auto impl = std::make_unique<Server::Impl>();
  impl->name = std::string(name);
  std::tie(impl->ctx, impl->cancel) = base::WithCancel(ctx);
  ServerOptions opts = options.value_or(ServerOptions{});
  if (opts.max_msg_size >= kMinMaxMsgSize && opts.max_msg_size < kDefaultMaxMsgSize) {
    impl->max_msg_size = static_cast<uint32_t>(opts.max_msg_size);
  }
  impl->encryption = opts.encryption;
  impl->un_mask = opts.un_mask;
  impl->allowed_peers = opts.allowed_peers ? opts.allowed_peers : DefaultPeerRule();
  impl->handshake_timeout = opts.handshake_timeout;
  std::unique_ptr<Server> server(new Server(std::move(impl)));
  if (auto r = server->impl_->Run(); !r) return base::Fail(r.error());
  return server;
}

base::Result<Message> Server::ReadWithContext(const base::Context& ctx) {
  bool error_event = false;
  return impl_->Take(ctx, &error_event);
}

base::Result<Message> Server::Read() { return ReadWithContext(base::Context::Background()); }

base::Status Server::WriteWithContext(const base::Context& ctx, int64_t type, std::string payload) {
  if (type == 0) return base::Fail("message type 0 is reserved");
  if (payload.size() > impl_->max_msg_size) return base::Fail("message exceeds maximum message length");
  auto st = impl_->Get();
  if (st != StateConnected) return base::Fail(std::string(StatusText(st)));
  return impl_->Hand(ctx, type, std::move(payload));
}

base::Status Server::Write(int64_t type, std::string payload) {
  return WriteWithContext(base::Context::Background(), type, std::move(payload));
}

void Server::Close() {
  impl_->Set(StateClosing);
  if (impl_->listener) impl_->listener->Close();
  impl_->RemoveOwnSocket();
  impl_->cancel();
}

int Server::StatusCode() const { return impl_->Get(); }
std::string Server::Status() const { return std::string(StatusText(impl_->Get())); }
uint32_t Server::MaxMsgSize() const { return impl_->max_msg_size; }

}  // namespace corvane::ipctransport
