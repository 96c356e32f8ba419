#include "ipctransport/core.h"

#include <malloc.h>
#include <poll.h>

#include <cerrno>

#include <mutex>

#include "base/select.h"

#include "ipctransport/server.h"

namespace corvane::ipctransport {

Core::Core() { std::tie(teardown, end_teardown) = base::WithCancel(base::Context::Background()); }

ipctransport::Status Core::Get() const {
  std::shared_lock lock(mu);
  return status;
}

void Core::Set(ipctransport::Status s) {
  std::unique_lock lock(mu);
  status = s;
}

void Core::Post(const base::Context& ctx, Message m) { (void)received.Send(ctx, std::move(m)); }

void Core::PostClosed(const char* text, int64_t type) {
  auto [ctx, cancel] = base::WithTimeout(teardown, std::chrono::milliseconds(500));
  base::CancelOnExit guard(cancel);
  Post(ctx, StateEvent(StateClosed));
  Post(ctx, ErrorEvent(base::MakeError(text), type));
}

base::Result<Message> Core::Take(const base::Context& ctx, bool* error_event) {
  *error_event = false;
  auto m = received.Recv(ctx);
  if (!m) {
    if (base::Is(m.error(), base::ErrClosed())) return base::Fail(ErrReceivedClosed());
    return base::Fail(m.error());
  }
  if (m->err) {
    *error_event = true;
    return base::Fail(*m->err);
  }
  return std::move(*m);
}

base::Status Core::Hand(const base::Context& ctx, int64_t type, std::string payload) {
  Outgoing out;
  out.type = type;
  out.data = std::move(payload);
  auto outcome = out.outcome;
  if (auto st = to_write.Send(ctx, std::move(out)); !st) return st;
  std::optional<base::Status> result;
  if (base::Select(base::RecvCase(outcome->done, result), base::DoneCase(ctx)) == 0 && result) return *result;
  outcome->abandoned.store(true);
  // The loop may have finished it meanwhile; its answer then stands.
  if (auto late = outcome->done.TryRecv()) return *late;
  return base::Fail(*ctx.Err());
}

void RateLimitedWarning::Log(logging::Attrs attrs) {
  uint64_t left_out;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
      ++suppressed_;
      return;
    }
    logged_ = true;
    last_ = now;
    left_out = suppressed_;
    suppressed_ = 0;
  }
  if (left_out == 0) {
    logging::Warn(message_, attrs);
  } else {
    logging::Default().With({{"suppressed", left_out}}).Warn(message_, attrs);
  }
}

void KeepLargeBlocksReturnable() {
  static std::once_flag once;
  std::call_once(once, [] {
    // glibc raises its mmap threshold to the size of the largest block freed so far; after one
    // 3 MiB message every later one would come from a thread's heap and stay there once freed,
    // by whoever frees it (the owner drops the payloads it was handed). Fixed at its default,
    // the threshold keeps blocks of 128 KiB and more in mappings of their own that go back to
    // the system when freed.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  });
}

bool IsLarge(const std::string& buffer) { return buffer.capacity() > kKeepBuffer; }

void Release(std::string& buffer) { std::string().swap(buffer); }

bool ReadableSoon(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kQuiet).count());
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

}  // namespace corvane::ipctransport
