// Heads read from a connection, as the local proxy reads a client's request and the gateway's
// answer: whatever the bytes and however they arrive, reading ends with a head or an error, and
// what it keeps past the head is never more than the bytes that were sent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/httphead.h"
#include "base/testing/memconn.h"

using namespace corvane::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many bytes one read gives: a peer that drips or one that floods.
  const std::size_t max_read = data[0] % 4 == 0 ? SIZE_MAX : data[0] % 17 + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    testing::MemConn conn(input, max_read);
    std::string buffered;
    auto h = ReadRequestHead(conn, buffered);
    if (buffered.size() > input.size()) __builtin_trap();
    if (h && h->method.empty()) __builtin_trap();
  }
  {
    testing::MemConn conn(input, max_read);
    std::string buffered;
    (void)ReadResponseHead(conn, buffered);
    if (buffered.size() > input.size()) __builtin_trap();
  }
  return 0;
}
