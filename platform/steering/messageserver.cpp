/*
 * Serves provider messages on a Unix socket. New prepares the path, listens and starts one accept
 * task, which hands each connection to Shared::Serve on a detached task of its own. Serve checks
 * the peer's uid, reads one newline-ended request under a deadline, and passes it to the handler
 * with a reply callback that writes one line and closes. Every task holds Shared by shared_ptr, so
 * the options and handler outlive the MessageServer while connections are still being served.
 */
#include "platform/steering/messageserver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/accept.h"
#include "base/syserror.h"

namespace corvane::steering {

struct MessageServer::Shared {
  Options opts;
  Handler handler;

  void Error(std::string_view what) const {
    if (opts.on_error) opts.on_error(what);
  }

  // Runs on its own task for each connection; every failure path closes the connection without
  // reaching the handler.
  void Serve(const std::shared_ptr<base::SocketConn>& conn) const {
    auto peer = base::GetPeerCredentials(conn->Fd());
    if (!peer || peer->uid != opts.allowed_uid) {
      Error(fmt::format("refusing a provider message from uid {}", peer ? static_cast<int64_t>(peer->uid) : -1));
      conn->Close();
      return;
    }
    conn->SetReadDeadline(std::chrono::system_clock::now() + opts.read_timeout);
    std::string request;
    char buf[4096];
    for (;;) {
      auto n = conn->Read(buf);
      if (!n) {
        Error(fmt::format("unable to read a provider message: {}", n.error()));
        conn->Close();
        return;
      }
      // A zero read is the end of the sender's stream; whatever has arrived, even nothing, becomes
      // the request.
      if (*n == 0) break;
      request.append(buf, *n);
      if (auto nl = request.find('\n'); nl != std::string::npos) {
        request.resize(nl);
        break;
      }
      // Checked only while no newline has arrived, so the buffer may pass kMaxMessageSize by up to
      // one read before it is refused.
      if (request.size() > kMaxMessageSize) {
        Error("refusing a provider message larger than 1 MiB");
        conn->Close();
        return;
      }
    }
    // Cleared because the handler may reply much later; the conn captured by the reply keeps the
    // socket alive until then.
    conn->SetReadDeadline(std::nullopt);
    handler(std::move(request), [conn](std::optional<std::string> reply) {
      if (reply) {
        conn->SetWriteDeadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        (void)conn->Write(*reply + "\n");
      }
      conn->Close();
    });
  }
};

base::Result<std::unique_ptr<MessageServer>> MessageServer::New(Options opts, Handler handler) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path parent = fs::path(opts.path).parent_path();
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    ::chmod(parent.c_str(), 0755);
  }
  struct stat st{};
  // A leftover socket is unlinked so that listening can bind again; any other kind of file at the
  // path stops start-up.
  if (::lstat(opts.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail(fmt::format("{} exists and is not a socket", opts.path));
    ::unlink(opts.path.c_str());
  }
  auto ln = base::ListenUnix(opts.path);
  if (!ln) return base::Fail(base::Wrap(ln.error(), "unable to listen for provider messages"));
  if (::chmod(opts.path.c_str(), 0600) != 0) return base::Fail(base::SysError("chmod " + opts.path, errno));
  std::unique_ptr<MessageServer> s(new MessageServer());
  s->listener_ = std::move(*ln);
  s->shared_ = std::make_shared<Shared>(Shared{std::move(opts), std::move(handler)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->cancel_ = cancel;
  base::Listener* l = s->listener_.get();
  auto shared = s->shared_;
  s->task_ = base::Task::Start(
      [l, shared, ctx] {
        base::RetryingAcceptor acceptor(*l, [&shared](const base::Error& e) {
          shared->Error(fmt::format("unable to accept a provider message: {}", e));
        });
        for (;;) {
          auto conn = acceptor.Accept(ctx);
          if (!conn) return;
          std::shared_ptr<base::SocketConn> c(std::move(*conn));
          base::Task::Detached([shared, c] { shared->Serve(c); }, base::kSmallStack, "provider-msg");
        }
      },
      base::kSmallStack, "provider-msgs");
  return s;
}

// Cancelling the context ends the accept loop so the join returns; detached connection tasks are
// not waited for.
void MessageServer::Close() {
  if (cancel_) cancel_();
  if (listener_) listener_->Close();
  if (task_.Joinable()) task_.Join();
}

MessageServer::~MessageServer() {
  Close();
  if (shared_) ::unlink(shared_->opts.path.c_str());
}

}  // namespace corvane::steering
