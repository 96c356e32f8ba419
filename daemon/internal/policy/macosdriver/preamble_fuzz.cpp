// Flow preambles come from a local peer: whatever the bytes, parsing ends with a record or an
// error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/internal/policy/macosdriver/preamble.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto m = corvane::daemon::policy::macosdriver::ParsePreamble(line);
  if (m && m->DstPort == 0) __builtin_trap();
  return 0;
}
