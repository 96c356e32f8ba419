// Test and benchmark helpers: loopback TCP pairs and a stream that hides its descriptor.
#pragma once

#include <cstdlib>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/net.h"

namespace corvane::daemon::policy::testing {

using ConnPtr = std::unique_ptr<base::Conn>;

// Two ends of one loopback TCP connection: (dialed, accepted). Aborts when loopback fails.
inline std::pair<ConnPtr, ConnPtr> TcpPair() {
  auto ln = base::ListenTcp("127.0.0.1:0");
  if (!ln) std::abort();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  base::CancelOnExit guard(cancel);
  auto a = base::DialTcp(ctx, (*ln)->Addr());
  auto b = (*ln)->Accept(ctx);
  if (!a || !b) std::abort();
  return {std::move(*a), std::move(*b)};
}

// A stream without a descriptor, as TLS and tunnel streams are, so a splice copies in user space.
class NoFdConn : public base::Conn {
 public:
  explicit NoFdConn(ConnPtr inner) : inner_(std::move(inner)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Status Write(std::string_view d) override { return inner_->Write(d); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  ConnPtr inner_;
};

}  // namespace corvane::daemon::policy::testing
