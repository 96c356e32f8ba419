/*
 * Wraps the transport for the daemon side and the client side. Server::Start builds the peer
 * filter and opens the listening socket, and Client::Start connects and runs a pump task that
 * reads every message. The pump sorts what it reads: status documents are decoded onto the status
 * queue, transport events and read failures wake Start, and everything else goes to the standard
 * queue within a short hand-over limit. Writes from either side pass through
 * Wrapper::WriteWithCtx, which adds a fixed time limit. Start must succeed before any read or
 * write, which until then fail as not started.
 */
#include "internal/ipc/ipc.h"

#include <unistd.h>

#include "base/clock.h"
#include "internal/logging/log.h"
#include "platform/consoleuser/consoleuser.h"

namespace corvane::ipc {

using namespace std::chrono_literals;

namespace {

// Upper bound added to every WriteWithCtx call on top of the caller's own context.
constexpr auto kWriteLimit = 10s;
// How long the pump waits for the owner to take a standard message before dropping it, so that one
// untaken message cannot hold up the status documents read after it.
constexpr auto kStdHandOver = 2s;

base::Error NotStarted() { return base::MakeError("ipc endpoint is not started"); }

}  // namespace

// ---- Server ----

Server::Server(std::string name, bool share_ipc) : name_(std::move(name)), share_ipc_(share_ipc) {}
Server::~Server() = default;

void Server::SetConsoleLookup(std::shared_ptr<consoleuser::Lookup> lookup) { console_ = std::move(lookup); }

base::Status Server::Start(const base::Context& ctx) {
  ipctransport::ServerOptions opts;
  opts.un_mask = share_ipc_;
  // The effective uid is captured now; the filter admits root, this uid and, only if allowed, the
  // console user.
  uid_t self = ::geteuid();
  std::shared_ptr<consoleuser::Lookup> console;
  // When the console user is not allowed, console stays null and the filter admits only root and
  // our own uid; an injected lookup is used in place of the system one.
  if (allow_console_user_) console = console_ ? console_ : std::shared_ptr<consoleuser::Lookup>(consoleuser::NewSystem());
  // The console user is looked up at each connection: whoever sits in front now.
  opts.allowed_peers = [self, console](uid_t uid) {
    // Root and our own uid are accepted without asking the console lookup.
    if (uid == 0 || uid == self) return true;
    return console && console->ConsoleUser() == uid;
  };
  auto s = ipctransport::StartServer(ctx, name_, opts);
  // A failed start leaves transport_ empty, so reads and writes keep failing as not started.
  if (!s) return base::Fail(base::Wrap(s.error(), "unable to start ipc server"));
  transport_ = std::move(*s);
  return base::Ok();
}

// ---- Client ----

Client::Client(std::string name) : ipc_name_(std::move(name)) {}

Client::~Client() {
  if (stop_pump_) stop_pump_();
  if (pump_.Joinable()) pump_.Join();
}

base::Status Client::Start(const base::Context& ctx) {
  ipctransport::ClientOptions opts;
  opts.timeout = 0;
  opts.retry_timer = 1s;
  opts.encryption_req = true;
  opts.require_root_server = require_root_;
  auto c = ipctransport::StartClient(ctx, ipc_name_, opts);
  if (!c) return base::Fail(base::Wrap(c.error(), "unable to start ipc client"));
  transport_ = std::move(*c);
  // The pump runs on a child context so the destructor can cancel it through stop_pump_ and join
  // the task even while the caller's context is still live.
  auto [pctx, cancel] = base::WithCancel(ctx);
  stop_pump_ = cancel;
  pump_ = base::Task::Start([this, pctx] { Pump(pctx); }, base::kSmallStack, "ipc-pump");
  // The transport tells each change of its state through the pump, which wakes us: the first
  // connection is taken as soon as it is made.
  while (!Connected()) {
    logging::Debug("Waiting for IPC to be connected", {{"status", Status()}});
    // Wait fails once ctx ends, for instance with DeadlineExceeded, and Start passes that error
    // up; the pump keeps running until the destructor stops it.
    if (auto r = transport_changed_.Wait(ctx); !r) return base::Fail(r.error());
  }
  return base::Ok();
}

// Runs on its own task until its context ends, the channel closes or a queue send fails with the
// context done. Each read either wakes Start, feeds one of the two queues, or is dropped with a
// log line.
void Client::Pump(base::Context ctx) {
  for (;;) {
    if (ctx.Done()) return;
    auto r = transport_->ReadWithContext(ctx);
    ipctransport::Message m;
    bool last = false;
    // State changes come as events and failures as errors.
    if (!r || r->msg_type == MsgTransportEvent) transport_changed_.Notify();
    if (!r) {
      // A closed channel is turned into a MsgShutdown for the owner, and the pump ends after
      // handing it over.
      if (base::Is(r.error(), ipctransport::ErrReceivedClosed())) {
        logging::Error("Sending shutdown due to unexpected channel closure", {r.error()});
        m.msg_type = MsgShutdown;
        last = true;
      } else if (ctx.Done()) {
        // Cancelled: loop back so the check at the top returns.
        continue;
      } else {
        logging::Error("Unable to read IPC message", {r.error()});
        continue;
      }
    } else {
      m = std::move(*r);
    }
    // Events have already been signalled and type zero carries nothing for the owner, so neither
    // reaches a queue.
    if (m.msg_type == MsgTransportEvent || m.msg_type == 0) continue;
    if (m.msg_type == MsgStatus) {
      ipc::Status st;
      if (auto d = DecodeJSON(m.data, st); !d) {
        logging::Error("Unable to decode agent status", {d.error()});
        continue;
      }
      // The status queue has no time limit: the pump blocks here until the owner takes the
      // document, and stops if ctx ends first.
      if (!agent_status_ch_.Send(ctx, std::move(st))) return;
      continue;
    }
    MessageType type = m.msg_type;
    // Each hand-over gets its own 2 s limit, which the guard cancels when the iteration ends.
    auto [sctx, cancel] = base::WithTimeout(ctx, kStdHandOver);
    base::CancelOnExit guard(cancel);
    // A failed send while the pump's context is still alive means the 2 s ran out: the message is
    // dropped with a log line and reading goes on.
    if (!agent_std_ch_.Send(sctx, std::move(m))) {
      if (ctx.Done()) return;
      logging::Error("Dropping unknown message type", {{"type", type}});
    }
    // After the shutdown from a closed channel has been handed over there is nothing more to read.
    if (last) return;
  }
}

base::Status Client::SendStatus(const base::Context& ctx, std::string payload) {
  return WriteWithCtx(ctx, MsgStatus, std::move(payload));
}
base::Status Client::Reinit(const base::Context& ctx, std::string token) {
  return WriteWithCtx(ctx, MsgReinit, std::move(token));
}
base::Status Client::Shutdown(const base::Context& ctx) { return WriteWithCtx(ctx, MsgShutdown, {}); }
base::Status Client::Pause(const base::Context& ctx) { return WriteWithCtx(ctx, MsgTogglePause, {}); }

// ---- shared ----

template <class T>
base::Status Wrapper<T>::WriteWithCtx(const base::Context& ctx, MessageType type, std::string payload) {
  // The 10 s limit is derived from ctx, so a write is cut short by whichever of the two ends
  // first.
  auto [wctx, cancel] = base::WithTimeout(ctx, kWriteLimit);
  base::CancelOnExit guard(cancel);
  return WriteWithContext(wctx, type, std::move(payload));
}

template <class T>
base::Result<ipctransport::Message> Wrapper<T>::ReadWithContext(const base::Context& ctx) {
  if (!transport_) return base::Fail(NotStarted());
  return transport_->ReadWithContext(ctx);
}

template <class T>
base::Status Wrapper<T>::WriteWithContext(const base::Context& ctx, MessageType type, std::string payload) {
  if (!transport_) return base::Fail(NotStarted());
  return transport_->WriteWithContext(ctx, type, std::move(payload));
}

template class Wrapper<ipctransport::Server>;
template class Wrapper<ipctransport::Client>;

// ---- popups ----

base::Status SendPopupMessage(const base::Context& ctx, Endpoint& endpoint, std::string severity, std::string message) {
  // With no connected peer the popup is skipped and success returned, so callers need not check
  // the state first.
  if (!endpoint.Connected()) return base::Ok();
  PopupMessage p;
  p.severity = std::move(severity);
  p.message = std::move(message);
  // The payload is the JSON form of PopupMessage, with empty fields left out.
  auto data = EncodeJSON(p);
  if (!data) return base::Fail(base::Wrap(data.error(), "unable to encode popup message"));
  if (auto r = endpoint.WriteWithCtx(ctx, MsgPopup, std::move(*data)); !r) {
    return base::Fail(base::Wrap(r.error(), "unable to send info dialog request"));
  }
  return base::Ok();
}

}  // namespace corvane::ipc
