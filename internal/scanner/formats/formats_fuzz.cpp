// Feeds arbitrary bytes to every reader: none may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/scanner/formats/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::scanner::formats::ParseJSONC(text);
  (void)corvane::scanner::formats::ParseYAML(text);
  (void)corvane::scanner::formats::ParseTOML(text);
  (void)corvane::scanner::formats::ValidUTF8(text);
  return 0;
}
