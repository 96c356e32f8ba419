// Reply lines of the watch socket as a hostile or broken daemon could send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diag/internal/watch/watch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)corvane::diag::watch::ParseMessage(line);
  return 0;
}
