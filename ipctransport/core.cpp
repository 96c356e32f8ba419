#include "ipctransport/core.h"

#include <mutex>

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
  Message m;
  m.msg_type = type;
  m.data = std::move(payload);
  return to_write.Send(ctx, std::move(m));
}

}  // namespace corvane::ipctransport
