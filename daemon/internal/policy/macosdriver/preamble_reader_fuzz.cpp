// The shim reads a flow's preamble from the connection the network extension opened: whatever
// the bytes and however they arrive, reading ends with a record or an error within the preamble
// limit, and every byte after the preamble's line is handed on to the flow, none lost or added.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/testing/memconn.h"
#include "daemon/internal/policy/macosdriver/preamble.h"

using namespace corvane;
using daemon::policy::macosdriver::BufferedReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t max_read = data[0] % 2 == 0 ? SIZE_MAX : data[0] % 31 + 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  base::testing::MemConn conn(input, max_read);
  BufferedReader r(conn);
  auto m = daemon::policy::macosdriver::ReadPreamble(r);
  if (!m) return 0;
  const std::size_t line = input.find('\n');
  if (line == std::string::npos || line >= daemon::policy::macosdriver::kMaxPreambleSize) __builtin_trap();
  std::string rest;
  char buf[512];
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) break;
    rest.append(buf, *n);
  }
  if (rest != input.substr(line + 1)) __builtin_trap();
  return 0;
}
