#include "ipctransport/server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/accept.h"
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

namespace {

// Handshakes run beside the accept loop, so a peer that connects and says nothing holds only
// its own; this many may be in progress at once.
constexpr int kMaxHandshakes = 16;

}  // namespace

const base::Error& ErrReceivedClosed() {
  static const base::Error e = base::Error::New("the received channel has been closed");
  return e;
}

const base::Error& ErrServerRunning() {
  static const base::Error e = base::Error::New("another server is serving the channel");
  return e;
}

PeerRule DefaultPeerRule() {
  uid_t self = ::geteuid();
  return [self](uid_t uid) { return uid == 0 || uid == self; };
}

base::Status PrepareSocketDir(const std::string& dir) {
  uid_t self = ::geteuid();
  bool created = ::mkdir(dir.c_str(), 0755) == 0;
  if (!created && errno != EEXIST) {
    return base::Fail(base::Wrap(base::SysError("mkdir", errno), "unable to create socket folder " + dir));
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Wrap(base::SysError("open", errno), "unable to use socket folder " + dir));
  }
  struct stat st {};
  base::Status result;
  if (::fstat(fd, &st) != 0) {
    result = base::Fail(base::Wrap(base::SysError("stat", errno), "unable to use socket folder " + dir));
  } else if (st.st_uid != self) {
    // Made by someone else: they could replace our socket or plant one of their own.
    result = base::Fail(base::Errorf("refusing socket folder {}: owned by uid {}, not {}", dir, st.st_uid, self));
  } else if (!S_ISDIR(st.st_mode)) {
    result = base::Fail(base::Errorf("refusing socket folder {}: not a folder", dir));
  } else if (created || (st.st_mode & 022) != 0) {
    // Ours: searchable by every user (the socket file itself says who may connect), writable
    // by nobody else, whatever the creation mask made of it.
    if (::fchmod(fd, 0755) != 0) {
      result = base::Fail(base::Wrap(base::SysError("chmod", errno), "unable to protect socket folder " + dir));
    }
  }
  ::close(fd);
  return result;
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
  if (S_ISSOCK(st.st_mode)) {
    // A socket that answers belongs to a live server; only a dead one's is removed.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
    base::CancelOnExit guard(cancel);
    if (auto c = base::DialUnix(ctx, path)) {
      (*c)->Close();
      return base::Fail(base::Errorf("{} at {}", ErrServerRunning(), path));
    }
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
  // Held for the server's life: a second server of the channel finds it taken.
  int lock_fd = -1;

  std::mutex path_mu;
  std::atomic<int> handshakes{0};
  RateLimitedWarning refused{"Refusing connection from a peer that is not allowed"};
  RateLimitedWarning not_ready{"Closing connection as status is not ready"};
  RateLimitedWarning busy{"Closing connection as too many handshakes are in progress"};

  ~Impl() {
    if (lock_fd >= 0) ::close(lock_fd);
  }
  void RemoveOwnSocket();
  base::Status Run();
  void AcceptLoop();
  void Admit(std::shared_ptr<base::SocketConn> conn, uid_t peer);
  bool Claim();
  void Serve(std::shared_ptr<base::SocketConn> conn, std::shared_ptr<Aead> aead, uid_t peer);
  bool ReadLoop(const base::Context& cctx, base::SocketConn& conn, Aead* aead, uid_t peer);
  void WriteLoop(base::Context cctx, base::CancelFunc ccancel, std::shared_ptr<base::SocketConn> conn,
                 std::shared_ptr<Aead> aead);
};

base::Status Server::Impl::Run() {
  path = SocketPath(name);
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto r = PrepareSocketDir(dir); !r) return r;
  std::string lock_path = dir + "/" + name + ".lock";
  lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return base::Fail(base::Wrap(base::SysError("open", errno), "unable to open " + lock_path));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::Fail(base::Errorf("{} at {}", ErrServerRunning(), path));
    return base::Fail(base::Wrap(base::SysError("flock", errno), "unable to lock " + lock_path));
  }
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
  // The descriptor that wakes the accept loop on Close is made now: made lazily, it could be
  // the one an accept loop that has run out of descriptors cannot get.
  (void)ctx.Fd();
  Set(StateListening);
  if (auto r = tasks.Go([this] { AcceptLoop(); }, "ipc-accept"); !r) {
    listener->Close();
    RemoveOwnSocket();
    return r;
  }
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
  base::AcceptBackoff backoff;
  for (;;) {
    auto accepted = listener->Accept(ctx);
    if (!accepted) {
      const base::Error& err = accepted.error();
      if (base::Is(err, base::ErrNetClosed()) || ctx.Done()) {
        listener->Close();
        return;
      }
      // Out of descriptors and the like pass: the listener stays, the next accept comes later.
      if (base::IsTemporaryAcceptError(err)) {
        logging::Warn("Unable to accept next connection to listener, retrying", {err});
        if (backoff.Wait(ctx)) continue;
        listener->Close();
        return;
      }
      logging::Error("Unable to accept next connection to listener", {err});
      listener->Close();
      return;
    }
    backoff.Reset();
    std::shared_ptr<base::SocketConn> conn = std::move(*accepted);
    auto st = Get();
    if (st == StateClosed || st == StateClosing) {
      conn->Close();
      listener->Close();
      return;
    }
    if (st != StateListening && st != StateDisconnected) {
      not_ready.Log({{"status", std::string(StatusText(st))}});
      conn->Close();
      continue;
    }
    auto cred = base::GetPeerCredentials(conn->Fd());
    if (!cred || !allowed_peers(cred->uid)) {
      if (cred) {
        refused.Log({{"uid", cred->uid}});
      } else {
        refused.Log({cred.error()});
      }
      conn->Close();
      continue;
    }
    if (handshakes.fetch_add(1) >= kMaxHandshakes) {
      handshakes.fetch_sub(1);
      busy.Log({{"uid", cred->uid}});
      conn->Close();
      continue;
    }
    uid_t peer = cred->uid;
    if (auto r = tasks.Go([this, conn, peer] { Admit(conn, peer); }, "ipc-conn"); !r) {
      handshakes.fetch_sub(1);
      logging::Error("Closing connection as no task can serve it", {r.error()});
      conn->Close();
    }
  }
}

// Connected, unless another client got there first or the server is closing.
bool Server::Impl::Claim() {
  std::unique_lock lock(mu);
  if (status != StateListening && status != StateDisconnected) return false;
  status = StateConnected;
  return true;
}

void Server::Impl::Admit(std::shared_ptr<base::SocketConn> conn, uid_t peer) {
  conn->SetDeadline(std::chrono::system_clock::now() + handshake_timeout);
  base::Result<std::unique_ptr<Aead>> aead = [&] {
    base::CloseOnDone guard(ctx, *conn);
    return ServerHandshake(*conn, encryption, max_msg_size);
  }();
  handshakes.fetch_sub(1);
  if (!aead) {
    logging::Error("Closing connection due to handshake error", {aead.error()});
    conn->Close();
    Post(ctx, ErrorEvent(aead.error()));
    return;
  }
  conn->SetDeadline(std::nullopt);
  if (!Claim()) {
    not_ready.Log({{"status", std::string(StatusText(Get()))}});
    conn->Close();
    return;
  }
  Serve(std::move(conn), std::shared_ptr<Aead>(std::move(*aead)), peer);
}

void Server::Impl::Serve(std::shared_ptr<base::SocketConn> conn, std::shared_ptr<Aead> aead, uid_t peer) {
  auto [cctx, ccancel] = base::WithCancel(ctx);
  base::Task writer;
  if (auto w = base::Task::TryStart([this, cctx, ccancel, conn, aead] { WriteLoop(cctx, ccancel, conn, aead); },
                                    base::kSmallStack, "ipc-write")) {
    writer = std::move(*w);
  } else {
    logging::Error("Closing connection as no task can serve it", {w.error()});
    ccancel();
    conn->Close();
    Set(StateDisconnected);
    Post(ctx, StateEvent(StateDisconnected));
    return;
  }
  // The owner learns of the connection before its first message.
  Post(ctx, StateEvent(StateConnected));
  bool closing;
  {
    base::CloseOnDone guard(cctx, *conn);
    closing = ReadLoop(cctx, *conn, aead.get(), peer);
  }
  // The connection's write loop ends before the next client can be admitted, so no message
  // meant for the next client is taken by this one and written to a dead socket.
  ccancel();
  conn->Close();
  writer.Join();
  if (closing) {
    Set(StateClosed);
    PostClosed("server has closed the connection", kMsgTransportEvent);
    return;
  }
  Set(StateDisconnected);
  Post(ctx, StateEvent(StateDisconnected));
}

// Returns true when the server is closing, false when the client is gone.
bool Server::Impl::ReadLoop(const base::Context& cctx, base::SocketConn& conn, Aead* aead, uid_t peer) {
  logging::Debug("Starting read for new connection");
  const uint64_t bound = FrameBound(max_msg_size, aead != nullptr);
  std::string body;
  for (;;) {
    if (IsLarge(body) && !ReadableSoon(conn.Fd())) Release(body);
    auto read = ReadFrame(conn, bound, body);
    if (!read) {
      const base::Error& err = read.error();
      if (Get() == StateClosing || ctx.Done()) {
        logging::Debug("Stopping read due to closing connection");
        return true;
      }
      if (base::Is(err, base::ErrEof())) {
        logging::Debug("Stopping read due to EOF", {{"status", std::string(StatusText(Get()))}});
      } else {
        logging::Error("Unable to read data from client", {err});
      }
      return false;
    }
    auto rec = OpenRecord(aead, body);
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

void Server::Impl::WriteLoop(base::Context cctx, base::CancelFunc ccancel, std::shared_ptr<base::SocketConn> conn,
                             std::shared_ptr<Aead> aead) {
  logging::Debug("Starting write for new connection");
  std::string frame;
  for (;;) {
    std::optional<Outgoing> m;
    if (IsLarge(frame)) {
      // A large buffer is kept while frames keep coming and given back when they stop.
      std::optional<base::Clock::TimePoint> quiet;
      base::Timer timer(base::SystemClock(), kQuiet);
      if (base::Select(base::DoneCase(cctx), base::RecvCase(to_write, m), base::RecvCase(timer.C(), quiet)) == 2) {
        Release(frame);
        continue;
      }
    }
    // The end of the connection comes first: a writer is then served by the next one.
    if (!m && base::Select(base::DoneCase(cctx), base::RecvCase(to_write, m)) == 0) {
      logging::Debug("Stopping write due to context cancellation", {{"status", std::string(StatusText(Get()))}});
      return;
    }
    if (!m) {
      logging::Info("Stopping write as channel is closed");
      return;
    }
    if (m->outcome->abandoned.load()) continue;
    frame.clear();
    if (auto r = BuildFrame(aead.get(), m->type, m->data, frame); !r) {
      logging::Error("Unable to encrypt data", {r.error()});
      m->Finish(base::Fail(r.error()));
      continue;
    }
    auto written = conn->Write(frame);
    if (!written) {
      logging::Error("Unable to flush data", {written.error()});
      m->Finish(base::Fail(written.error()));
      // A connection that cannot be written to is over.
      ccancel();
      return;
    }
    m->Finish(base::Ok());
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
  KeepLargeBlocksReturnable();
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
