// A connection in memory for tests and fuzz targets: reads return the given bytes and then
// the end of the stream; writes are recorded one per call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"

namespace corvane::base::testing {

class MemConn final : public Conn {
 public:
  // `max_read` bounds what one read returns (1: a peer that drips its bytes).
  explicit MemConn(std::string_view input = {}, std::size_t max_read = SIZE_MAX) : input_(input), max_read_(max_read) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), input_.size(), max_read_});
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
  std::size_t max_read_;
};

}  // namespace corvane::base::testing
