// URLs as users type them and as configuration carries them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = corvane::base::ParseUrl(text)) {
    (void)u->String();
    (void)u->RequestURI();
  }
  return 0;
}
