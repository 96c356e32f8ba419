// A connection in memory for tests and fuzz targets: reads return the given bytes and then
// the end of the stream; writes are recorded one per call.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"

namespace corvane::base::testing {

class MemConn final : public Conn {
 public:
  explicit MemConn(std::string_view input = {}) : input_(input) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), input_.size());
    std::copy_n(input_.data(), n, buf.data());
    input_.remove_prefix(n);
    return n;
  }
  Status Write(std::string_view data) override {
    writes.emplace_back(data);
    return Ok();
  }
  Status CloseWrite() override { return Ok(); }
  void Close() override {}
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  std::string LocalAddr() const override { return "memory"; }
  std::string RemoteAddr() const override { return "memory"; }

  std::vector<std::string> writes;

 private:
  std::string_view input_;
};

}  // namespace corvane::base::testing
