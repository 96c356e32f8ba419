// A stream that forwards to another but hides its socket (Fd() is -1), so code under test
// takes the path it takes for tunnel streams and other non-socket connections.
#pragma once

#include <memory>

#include "base/net.h"

namespace corvane::base::testing {

class OpaqueConn final : public Conn {
 public:
  explicit OpaqueConn(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  Result<std::size_t> Read(std::span<char> buf) override { return c_->Read(buf); }
  Status Write(std::string_view data) override { return c_->Write(data); }
  Status CloseWrite() override { return c_->CloseWrite(); }
  void Close() override { c_->Close(); }
  void SetReadDeadline(std::optional<TimePoint> t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint> t) override { c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<Conn> c_;
};

}  // namespace corvane::base::testing
