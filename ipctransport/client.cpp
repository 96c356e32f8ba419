/*
 * Client side of a message channel over a local socket. StartClient builds an Impl, which inherits
 * from Core, gives it a cancellable context and a child dial context, and runs FirstConnect on a
 * task. Dial keeps connecting to the socket path, checks the peer's uid, runs the handshake under
 * a deadline and yields a Current (connection, optional AEAD, peer uid), which Adopt publishes
 * under cur_mu before waking the writer. ReadLoop posts each received record to the owner as a
 * Message and starts Reconnect when the connection is lost. The single WriteLoop sends each queued
 * frame on whichever connection is current. Close sets closed under cur_mu, after which Adopt and
 * SetUnlessClosed refuse, and pending connects end through Abandon.
 */
#include "ipctransport/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/chan.h"
#include "base/net.h"
#include "base/select.h"
#include "base/syserror.h"
#include "internal/logging/log.h"
#include "ipctransport/server.h"
#include "ipctransport/core.h"
#include "ipctransport/wire.h"

namespace corvane::ipctransport {

using namespace std::chrono_literals;

namespace {

// A single shared instance. Reconnect compares messages against it to tell a time limit apart from
// other dial failures.
const base::Error& ErrTimedOut() {
  static const base::Error e = base::Error::New("timed out trying to connect");
  return e;
}

constexpr auto kHandshakeTimeout = 10s;

}  // namespace

// Example: with own uid 1000, servers running as 0 or 1000 are accepted and one running as 1001 is
// refused.
bool ServerUidAllowed(uid_t server, uid_t own) { return server == 0 || server == own; }

// Besides a root peer, requires that the path be, without following links, a socket owned by root.
// Its folder must be root-owned and either not writable by group or others, or sticky, so that no
// other user can remove or rename the socket.
base::Status CheckRootServer(const std::string& socket_path, uid_t server_uid) {
  if (server_uid != 0) {
    return base::Fail(base::Errorf("refusing to talk to {}: its server runs as uid {}, not root", socket_path,
                                   server_uid));
  }
  struct stat st{};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("refusing to talk to {}: {}", socket_path, base::SysError("lstat", errno)));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != 0) {
    return base::Fail(base::Errorf("refusing to talk to {}: the socket does not belong to root", socket_path));
  }
  std::string dir = socket_path.substr(0, socket_path.find_last_of('/'));
  // A socket directly under the root, such as "/sock", leaves an empty prefix, which stands for
  // "/".
  if (dir.empty()) dir = "/";
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("refusing to talk to {}: {}", socket_path, base::SysError("stat " + dir, errno)));
  }
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (others_write && (st.st_mode & S_ISVTX) == 0)) {
    return base::Fail(base::Errorf("refusing to talk to {}: the folder {} is not root's alone", socket_path, dir));
  }
  return base::Ok();
}

struct Client::Impl : Core {
  std::string name;
  std::string path;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  // In seconds; 0 means no limit, because Dial checks it only when it is positive.
  double timeout = 0;
  base::Duration retry_timer = 20s;
  bool encryption_req = true;
  bool require_root_server = false;
  // Counts root-server refusals across dials, so that the logging in Dial can be spaced out.
  int refusals = 0;
  // Atomic because Write reads it from the owner's thread while Dial stores the negotiated value.
  std::atomic<uint32_t> max_msg_size{0};
  std::atomic<bool> encryption{false};

  // Cancelled by Close: a connect or reconnect in progress gives up.
  base::Context dial_ctx = base::Context::Background();
  base::CancelFunc stop_dialing;

  // The current connection; empty between a lost server and the next connection.
  struct Current {
    std::shared_ptr<base::SocketConn> conn;
    std::shared_ptr<Aead> aead;
    uid_t peer = 0;
  };
  // Guards current and closed; state changes that Close must not be overtaken by are made
  // under it too.
  std::mutex cur_mu;
  Current current;
  bool closed = false;
  base::Signal conn_ready;
  Current GetCurrent() {
    std::lock_guard lock(cur_mu);
    // A copy: the shared pointers keep the connection and AEAD alive for the caller even if
    // another thread replaces current.
    return current;
  }
  // Makes c the current connection and the state Connected; false once Close was called.
  bool Adopt(Current c) {
    {
      std::lock_guard lock(cur_mu);
      if (closed) return false;
      current = std::move(c);
      Set(StateConnected);
    }
    // Notified after the lock is released; it wakes a WriteLoop that is waiting for a connection.
    conn_ready.Notify();
    return true;
  }
  // Sets s unless Close was called.
  bool SetUnlessClosed(ipctransport::Status s) {
    std::lock_guard lock(cur_mu);
    if (closed) return false;
    Set(s);
    return true;
  }
  void Forget(const std::shared_ptr<base::SocketConn>& conn) {
    std::lock_guard lock(cur_mu);
    // Clears current only if it still holds this connection, so a late reader or writer cannot
    // drop a newer connection.
    if (current.conn == conn) current = Current{};
  }
  // A connect or reconnect that Close overtook: its connection is not used.
  void Abandon(const std::shared_ptr<base::SocketConn>& conn) {
    if (conn) conn->Close();
    Set(StateClosed);
    PostClosed("client has closed the connection", kMsgClientClosed);
  }

  struct DialFailure {
    base::Error err;
    // True when a connection was made but was refused or failed its handshake; FirstConnect
    // retries only these.
    bool handshake = false;
  };
  std::expected<Current, DialFailure> Dial();
  bool GetClosed();
  void StartReading(const Current& cur);
  void FirstConnect();
  void Reconnect();
  void ReadLoop(Current cur);
  void WriteLoop();
};

std::expected<Client::Impl::Current, Client::Impl::DialFailure> Client::Impl::Dial() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int failures = 0;
  for (;;) {
    // The limit runs from the start of this Dial call: with timeout 5, the first pass after 5
    // seconds sets Closed and returns ErrTimedOut.
    if (timeout > 0 && std::chrono::duration<double>(Clock::now() - start).count() > timeout) {
      Set(StateClosed);
      return std::unexpected(DialFailure{ErrTimedOut()});
    }
    if (dial_ctx.Done()) return std::unexpected(DialFailure{*dial_ctx.Err()});
    auto dialed = base::DialUnix(dial_ctx, path);
    if (dialed) {
      std::shared_ptr<base::SocketConn> conn = std::move(*dialed);
      auto cred = base::GetPeerCredentials(conn->Fd());
      if (!cred) {
        conn->Close();
        return std::unexpected(DialFailure{cred.error(), true});
      }
      if (require_root_server) {
        // Before any byte of the handshake: a server that is not root's gets nothing of ours.
        if (auto ok = CheckRootServer(path, cred->uid); !ok) {
          conn->Close();
          // Said once, then now and again, while the client keeps trying.
          if (refusals++ % 30 == 0) logging::Error("Refusing to talk to the IPC server", {ok.error()});
          return std::unexpected(DialFailure{ok.error(), true});
        }
      } else if (!ServerUidAllowed(cred->uid, ::geteuid())) {
        conn->Close();
        return std::unexpected(DialFailure{
            base::Errorf("server runs as uid {}, which is neither root nor this user", cred->uid), true});
      }
      // Bounds the handshake at 10 seconds. CloseOnDone closes the connection if dial_ctx is
      // cancelled by Close meanwhile, which unblocks the handshake.
      conn->SetDeadline(std::chrono::system_clock::now() + kHandshakeTimeout);
      base::Result<ClientSession> session = [&] {
        base::CloseOnDone guard(dial_ctx, *conn);
        return ClientHandshake(*conn, encryption_req);
      }();
      if (!session) {
        conn->Close();
        return std::unexpected(DialFailure{session.error(), true});
      }
      // Cleared after the handshake so the reader can block indefinitely.
      conn->SetDeadline(std::nullopt);
      // Stored before Adopt makes the state Connected, so a Write that sees Connected also sees
      // the negotiated size.
      max_msg_size.store(session->max_msg_size);
      encryption.store(session->aead != nullptr);
      return Current{conn, std::shared_ptr<Aead>(std::move(session->aead)), cred->uid};
    }
    if (dial_ctx.Done()) return std::unexpected(DialFailure{*dial_ctx.Err()});
    const std::string& text = dialed.error().Message();
    // A missing socket or a refused connection is expected while the server is down, so only other
    // errors are posted; all failures are retried.
    if (text.find("connect: no such file or directory") == std::string::npos &&
        text.find("connect: connection refused") == std::string::npos) {
      Post(ctx, ErrorEvent(dialed.error()));
    }
    if (++failures % 30 == 0) {
      logging::Debug("Waiting for client dial to succeed", {dialed.error()});
    }
    if (auto r = base::Sleep(dial_ctx, retry_timer); !r) return std::unexpected(DialFailure{r.error()});
  }
}

// Failures other than a handshake failure (a time limit, cancellation) end the first connect with
// just an error event. Handshake failures wait retry_timer and dial again.
void Client::Impl::FirstConnect() {
  if (!SetUnlessClosed(StateConnecting)) return Abandon(nullptr);
  Post(ctx, StateEvent(StateConnecting));
  for (;;) {
    auto d = Dial();
    if (!d) {
      if (GetClosed()) return Abandon(nullptr);
      Post(ctx, ErrorEvent(d.error().err));
      if (!d.error().handshake) return;
      if (auto r = base::Sleep(dial_ctx, retry_timer); !r) {
        if (GetClosed()) Abandon(nullptr);
        return;
      }
      continue;
    }
    Current cur = *d;
    // The only place WriteLoop is started; it outlives reconnects because it looks up the current
    // connection for each frame.
    if (auto w = tasks.Go([this] { WriteLoop(); }, "ipc-write"); !w) {
      logging::Error("Unable to start the write loop", {w.error()});
      cur.conn->Close();
      Set(StateClosed);
      Post(ctx, ErrorEvent(w.error()));
      return;
    }
    if (!Adopt(cur)) return Abandon(cur.conn);
    // The owner learns of the connection before its first message.
    Post(ctx, StateEvent(StateConnected));
    StartReading(cur);
    return;
  }
}

void Client::Impl::StartReading(const Current& cur) {
  // The reader gets its own copy of cur, which keeps the connection alive. If this start fails,
  // the fallback is a Reconnect task; if that also cannot start, the state becomes Disconnected.
  if (auto r = tasks.Go([this, cur] { ReadLoop(cur); }, "ipc-read"); !r) {
    // Without a reader the connection is useless: drop it and try again later.
    logging::Error("Unable to start the read loop", {r.error()});
    Forget(cur.conn);
    cur.conn->Close();
    if (auto again = tasks.Go([this] { Reconnect(); }, "ipc-reconnect"); !again) Set(StateDisconnected);
  }
}

bool Client::Impl::GetClosed() {
  std::lock_guard lock(cur_mu);
  return closed;
}

// Each pass sets Reconnecting and calls Dial anew, so the time limit applies to each Dial call. A
// time limit sets Timeout and posts an error; ReadWithContext then closes the queues once the
// owner reads that error.
void Client::Impl::Reconnect() {
  for (;;) {
    logging::Info("Attempting to reconnect IPC channel");
    if (!SetUnlessClosed(StateReconnecting)) return Abandon(nullptr);
    Post(ctx, StateEvent(StateReconnecting));
    auto d = Dial();
    if (!d) {
      if (GetClosed()) return Abandon(nullptr);
      if (d.error().err.Message() == ErrTimedOut().Message()) {
        if (!SetUnlessClosed(StateTimeout)) return Abandon(nullptr);
        Post(ctx, StateEvent(StateTimeout));
        Post(ctx, ErrorEvent(base::MakeError("timed out trying to re-connect")));
        return;
      }
      // The owner's context is done, so the loop stops without further state changes.
      if (ctx.Done()) return;
      logging::Error("Unable to dial to the pipe", {d.error().err});
      if (auto r = base::Sleep(dial_ctx, retry_timer); !r) {
        if (GetClosed()) Abandon(nullptr);
        return;
      }
      continue;
    }
    Current cur = *d;
    if (!Adopt(cur)) return Abandon(cur.conn);
    logging::Info("Reconnected IPC channel");
    Post(ctx, StateEvent(StateConnected));
    StartReading(cur);
    return;
  }
}

void Client::Impl::ReadLoop(Current cur) {
  logging::Debug("Starting read for new connection");
  // The largest frame accepted, derived from the negotiated size and whether records are
  // encrypted.
  const uint64_t bound = FrameBound(max_msg_size.load(), cur.aead != nullptr);
  std::string body;
  for (;;) {
    if (IsLarge(body) && !ReadableSoon(cur.conn->Fd())) Release(body);
    auto read = ReadFrame(*cur.conn, bound, body);
    if (!read) {
      const base::Error& err = read.error();
      // Forgotten first, so the writer stops using this connection before the reconnect begins.
      Forget(cur.conn);
      // Only Close ends the channel; a connection closed after a failed write is a lost one.
      if (GetClosed()) {
        logging::Debug("Stopping read due to closing connection");
        Set(StateClosed);
        PostClosed("client has closed the connection", kMsgClientClosed);
        return;
      }
      if (base::Is(err, base::ErrEof())) {
        logging::Debug("Stopping read due to EOF", {{"status", std::string(StatusText(Get()))}});
      } else {
        logging::Error("Unable to read data from server", {err});
      }
      cur.conn->Close();
      // Checked again because Close may have run between the first check and here.
      if (GetClosed()) return Abandon(nullptr);
      if (auto r = tasks.Go([this] { Reconnect(); }, "ipc-reconnect"); !r) {
        logging::Error("Unable to start reconnecting", {r.error()});
        Set(StateDisconnected);
      }
      return;
    }
    auto rec = OpenRecord(cur.aead.get(), body);
    if (!rec) {
      logging::Error("Unable to decrypt message", {rec.error()});
      // A record that cannot be opened is dropped and reading goes on; the connection is kept.
      continue;
    }
    if (!*rec) continue;
    Message m;
    m.msg_type = (*rec)->type;
    m.data = std::move((*rec)->payload);
    m.peer_uid = cur.peer;
    Post(ctx, std::move(m));
  }
}

void Client::Impl::WriteLoop() {
  logging::Debug("Starting write for new connection");
  std::string frame;
  for (;;) {
    std::optional<Outgoing> m;
    if (IsLarge(frame)) {
      // A large buffer is kept while frames keep coming and given back when they stop.
      std::optional<base::Clock::TimePoint> quiet;
      base::Timer timer(base::SystemClock(), kQuiet);
      // Select returns the index of the case that fired: 0 a queued message, 1 the owner's context
      // done, 2 the quiet timer, which is restarted on each pass.
      int got = base::Select(base::RecvCase(to_write, m), base::DoneCase(ctx), base::RecvCase(timer.C(), quiet));
      if (got == 2) {
        Release(frame);
        continue;
      }
      if (got == 1) return;
    } else if (base::Select(base::RecvCase(to_write, m), base::DoneCase(ctx)) == 1) {
      return;
    }
    // The write queue was closed, for example after a reconnect time limit.
    if (!m) {
      logging::Info("Stopping write as channel is closed");
      return;
    }
    // Each frame goes to the connection current at that moment; during a reconnect it waits
    // for the next one. A write that fails on a connection whose server is gone is made again
    // on the next connection, as long as the writer still waits for it.
    for (;;) {
      // A message whose writer has stopped waiting is dropped, even between retries.
      if (m->outcome->abandoned.load()) break;
      Current cur = GetCurrent();
      if (!cur.conn) {
        // Waits for Adopt's notification; if the owner's context ends first, the message fails
        // with that error.
        auto r = conn_ready.Wait(ctx);
        if (!r) {
          m->Finish(base::Fail(r.error()));
          return;
        }
        continue;
      }
      frame.clear();
      if (auto r = BuildFrame(cur.aead.get(), m->type, m->data, frame); !r) {
        logging::Error("Unable to encrypt data", {r.error()});
        m->Finish(base::Fail(r.error()));
        break;
      }
      // On failure the same message is built and written again on the next connection.
      auto written = cur.conn->Write(frame);
      if (written) {
        m->Finish(base::Ok());
        break;
      }
      logging::Error("Unable to flush data", {written.error()});
      // The connection is broken: its reader sees it closed and reconnects.
      Forget(cur.conn);
      cur.conn->Close();
    }
  }
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  // The owner's context is cancelled first, so loops waiting on it end. Close then stops dialing
  // and closes the connection, and Wait lets every task that uses impl_ finish before it is
  // destroyed.
  impl_->cancel();
  Close();
  impl_->end_teardown();
  impl_->tasks.Wait();
}

base::Result<std::unique_ptr<Client>> StartClient(const base::Context& ctx, std::string_view name,
                                                  std::optional<ClientOptions> options) {
  if (auto r = CheckIpcName(name); !r) return base::Fail(r.error());
  KeepLargeBlocksReturnable();
  auto impl = std::make_unique<Client::Impl>();
  impl->name = std::string(name);
  // The dial context is a child of the client context, so cancelling either one stops dialing,
  // while Close cancels only the dial context.
  impl->path = SocketPath(name);
  std::tie(impl->ctx, impl->cancel) = base::WithCancel(ctx);
  std::tie(impl->dial_ctx, impl->stop_dialing) = base::WithCancel(impl->ctx);
  ClientOptions opts = options.value_or(ClientOptions{});
  impl->timeout = opts.timeout < 0 ? 0 : opts.timeout;
  // A negative timeout becomes 0 (no limit), and the retry interval is held to at least 1 second:
  // 200ms becomes 1s.
  impl->retry_timer = opts.retry_timer < 1s ? base::Duration(1s) : opts.retry_timer;
  impl->encryption_req = opts.encryption_req;
  impl->require_root_server = opts.require_root_server;
  std::unique_ptr<Client> client(new Client(std::move(impl)));
  Client::Impl* p = client->impl_.get();
  // The task keeps a raw pointer. This holds because the Client owns impl_ and its destructor
  // waits for all tasks.
  if (auto r = p->tasks.Go([p] { p->FirstConnect(); }, "ipc-connect"); !r) return base::Fail(r.error());
  return client;
}

const std::string& Client::Name() const { return impl_->name; }

base::Result<Message> Client::ReadWithContext(const base::Context& ctx) {
  bool error_event = false;
  // Take reports whether the event was an error.
  auto m = impl_->Take(ctx, &error_event);
  // After a reconnect time limit nothing more will come: later reads and the write loop end.
  if (error_event && impl_->Get() == StateTimeout) {
    impl_->received.Close();
    impl_->to_write.Close();
  }
  return m;
}

base::Result<Message> Client::Read() { return ReadWithContext(base::Context::Background()); }

base::Status Client::WriteWithContext(const base::Context& ctx, int64_t type, std::string payload) {
  if (type == 0) return base::Fail("Message type 0 is reserved");
  auto st = impl_->Get();
  // Refused outside Connected with the status text, so nothing is queued during a reconnect.
  if (st != StateConnected) return base::Fail(std::string(StatusText(st)));
  // The negotiated size is 0 until a handshake completes, but the state check above comes first.
  if (payload.size() > impl_->max_msg_size.load()) return base::Fail("Message exceeds maximum message length");
  return impl_->Hand(ctx, type, std::move(payload));
}

base::Status Client::Write(int64_t type, std::string payload) {
  return WriteWithContext(base::Context::Background(), type, std::move(payload));
}

void Client::Close() {
  std::shared_ptr<base::SocketConn> conn;
  {
    std::lock_guard lock(impl_->cur_mu);
    // Set under cur_mu, so no Adopt or SetUnlessClosed can slip in after it.
    impl_->closed = true;
    impl_->Set(StateClosing);
    conn = impl_->current.conn;
  }
  impl_->stop_dialing();
  // Closed outside the lock. ReadLoop's read then fails, it sees closed, and it posts the closed
  // event.
  if (conn) conn->Close();
}

int Client::StatusCode() const { return impl_->Get(); }
std::string Client::Status() const { return std::string(StatusText(impl_->Get())); }
// In seconds; 0 means dialing never times out.
double Client::Timeout() const { return impl_->timeout; }
base::Duration Client::RetryTimer() const { return impl_->retry_timer; }
uint32_t Client::MaxMsgSize() const { return impl_->max_msg_size.load(); }
bool Client::Encryption() const { return impl_->encryption.load(); }

}  // namespace corvane::ipctransport
