#include "extension/flowsplice.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/net.h"
#include "base/splice.h"
#include "base/syserror.h"
#include "base/task.h"
#include "platform/procinfo/procinfo.h"

namespace corvane::extension {

namespace {

// Refusals and unreachable loopback are passing states of a connection: it waits and tries
// again. Anything else fails it.
bool IsWaiting(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded())) return true;
  switch (base::ErrnoOf(err)) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ETIMEDOUT:
    case EADDRNOTAVAIL:
      return true;
    default:
      return false;
  }
}

// The shim's end of the connection must belong to the expected owner. Until the kernel has
// finished the handshake on its side the end reports no owner, so it is asked again briefly.
base::Status CheckShimOwner(const base::Conn& conn, uid_t owner) {
  auto ours = procinfo::ParseEndpoint(conn.LocalAddr());
  auto theirs = procinfo::ParseEndpoint(conn.RemoteAddr());
  if (!ours || !theirs) return base::Fail("unable to read the shim connection's addresses");
  // On loopback the kernel finishes the other side within microseconds: short waits first,
  // about 100 ms in all.
  auto wait = std::chrono::microseconds(10);
  for (int attempt = 0; attempt < 20; ++attempt, wait = std::min(wait * 2, std::chrono::microseconds(20000))) {
    auto sock = procinfo::LookupTcpSocket(*theirs, *ours);
    if (!sock) return base::Fail(base::Wrap(sock.error(), "unable to find the shim's end of the connection"));
    if (sock->state == TCP_ESTABLISHED) {
      if (sock->uid == owner) return base::Ok();
      return base::Fail(fmt::format("the shim's end of {} belongs to uid {}, not {}", conn.RemoteAddr(), sock->uid,
                                    owner == 0 ? std::string("root") : fmt::format("uid {}", owner)));
    }
    std::this_thread::sleep_for(wait);
  }
  return base::Fail("the shim's end of the connection never became established");
}

}  // namespace

std::shared_ptr<FlowSplice> FlowSplice::New(std::shared_ptr<steering::Flow> flow, uint16_t shim_port,
                                            std::string preamble, const FlowMetadata& metadata, log::Log log,
                                            std::function<void()> on_shim_reachable,
                                            std::function<void()> on_shim_unreachable, FlowSpliceOptions options) {
  std::shared_ptr<FlowSplice> s(new FlowSplice());
  s->flow_ = std::move(flow);
  s->shim_port_ = shim_port;
  s->preamble_ = std::move(preamble);
  s->description_ = fmt::format("{}:{}", metadata.hostname.value_or(metadata.dstIP), metadata.dstPort);
  s->log_.emplace(std::move(log));
  s->on_shim_reachable_ = std::move(on_shim_reachable);
  s->on_shim_unreachable_ = std::move(on_shim_unreachable);
  s->options_ = options;
  s->clock_ = options.clock ? options.clock : &base::SystemClock();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  return s;
}

FlowSplice::~FlowSplice() {
  if (cancel_) cancel_();
}

void FlowSplice::Start() {
  auto self = shared_from_this();
  // Without a thread this one flow is refused; the extension and its other flows go on.
  auto started = base::Task::TryDetached([self] { self->Connect(); }, base::kSmallStack, "flow-splice");
  if (!started) {
    log_->Error(fmt::format("unable to splice {}: {}", description_, started.error()));
    Teardown(started.error());
  }
}

void FlowSplice::Connect() {
  log_->Notice("shim connection preparing for " + description_);
  const std::string shim = fmt::format("127.0.0.1:{}", shim_port_);
  for (;;) {
    if (ctx_.Done()) return;
    auto [dial_ctx, dial_cancel] = base::WithTimeout(ctx_, options_.waiting_timeout);
    base::CancelOnExit guard(dial_cancel);
    auto conn = base::DialTcp(dial_ctx, shim);
    if (ctx_.Done()) return;  // torn down meanwhile
    if (conn) {
      if (options_.shim_owner) {
        if (auto st = CheckShimOwner(**conn, *options_.shim_owner); !st) return Failed(st.error());
      }
      // Bytes are handed on as they arrive: holding small writes back for the peer's
      // acknowledgement would only add its delay to every exchange.
      int one = 1;
      ::setsockopt((*conn)->Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Ready(std::move(*conn));
    }
    if (!IsWaiting(conn.error())) return Failed(conn.error());
    Waiting(conn.error());
    if (!base::Sleep(ctx_, options_.retry_interval, *clock_)) return;
  }
}

void FlowSplice::Waiting(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || waiting_reported_) return;
    waiting_reported_ = true;
  }
  log_->Error(fmt::format("shim connection waiting for {}: {}", description_, err));
  ArmWaitingTimeout(err);
}

void FlowSplice::ArmWaitingTimeout(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || waiting_timeout_) return;
    waiting_timeout_ = 0;  // pending; the id follows
  }
  std::weak_ptr<FlowSplice> weak = weak_from_this();
  uint64_t id = clock_->Schedule(options_.waiting_timeout, [weak, err] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu_);
      if (s->closed_ || !s->waiting_timeout_) return;
      s->waiting_timeout_.reset();
    }
    s->log_->Error(fmt::format("shim connection stuck waiting for {}: {} — treating as unreachable", s->description_, err));
    s->Teardown(err);
    s->on_shim_unreachable_();
  });
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    if (waiting_timeout_ && *waiting_timeout_ == 0) {
      waiting_timeout_ = id;
    } else {
      cancelled = true;  // taken (ready, failed or torn down) before it was stored
    }
  }
  if (cancelled) clock_->Unschedule(id);
}

// Takes the pending waiting timer away and cancels it.
bool FlowSplice::TakeWaitingTimer() {
  std::optional<uint64_t> id;
  {
    std::lock_guard lock(mu_);
    id = waiting_timeout_;
    waiting_timeout_.reset();
  }
  if (id && *id != 0) clock_->Unschedule(*id);
  return id.has_value();
}

void FlowSplice::Ready(std::unique_ptr<base::Conn> conn) {
  TakeWaitingTimer();
  std::shared_ptr<base::Conn> shim(std::move(conn));
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      shim->Close();
      return;
    }
    shim_ = shim;
  }
  on_shim_reachable_();
  // The preamble goes first, whole, before any byte of the flow.
  shim->SetWriteDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (auto w = shim->Write(PreambleWithDescriptor(preamble_, shim->Fd())); !w) {
    log_->Error(fmt::format("unable to write preamble for {}: {}", description_, w.error()));
    return Teardown(w.error());
  }
  shim->SetWriteDeadline(std::nullopt);
  auto stream = flow_->Stream();
  if (!stream) return Teardown(base::MakeError("the flow has no stream"));
  auto self = shared_from_this();
  base::Splice(std::make_unique<base::SharedConn>(stream), std::make_unique<base::SharedConn>(shim),
               [self](const base::SpliceResult& r) { self->Teardown(r.First().err); },
               base::SpliceOptions{.end_with_b = true});
}

void FlowSplice::Failed(const base::Error& err) {
  TakeWaitingTimer();
  log_->Error(fmt::format("shim connection failed for {}: {}", description_, err));
  Teardown(err);
  on_shim_unreachable_();
}

void FlowSplice::Teardown(const std::optional<base::Error>& err) {
  std::shared_ptr<base::Conn> shim;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    shim = std::move(shim_);
  }
  TakeWaitingTimer();
  cancel_();
  flow_->CloseRead(err);
  flow_->CloseWrite(err);
  if (shim) shim->Close();
  if (on_teardown_) on_teardown_(this);
}

}  // namespace corvane::extension
