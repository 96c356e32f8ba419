// A tunnel peer's bytes drive a whole session: whatever the frames, the session ends when the
// bytes do, never crashes, and the streams the peer opened can be accepted and read to their end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/testing/memconn.h"
#include "yamux/session.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks reads of one byte, which take frame headers apart as a slow peer does.
  const std::size_t max_read = data[0] & 1 ? 1 : SIZE_MAX;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  yamux::Config cfg;
  cfg.enable_keep_alive = false;
  auto s = yamux::Session::Server(std::make_unique<base::testing::MemConn>(input, max_read), cfg);
  if (!s) return 0;
  // The end of the bytes ends the session.
  (void)(*s)->CloseChan().Recv(base::Context::Background());
  if (!(*s)->IsClosed()) __builtin_trap();
  for (;;) {
    auto st = (*s)->Accept(base::Context::Background());
    if (!st) break;
    char buf[4096];
    for (;;) {
      auto n = (*st)->Read(buf);
      if (!n || *n == 0) break;
    }
  }
  return 0;
}
