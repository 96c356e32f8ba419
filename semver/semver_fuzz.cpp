// Feeds arbitrary text to the version parser. Whatever parses must write a
// canonical text that parses back to an equal version with the same text, and
// compare equal to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semver/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = corvane::semver::Parse(in);
  if (!v) return 0;
  auto text = v->String();
  auto again = corvane::semver::Parse(text);
  if (!again || again->String() != text) std::abort();
  if (corvane::semver::Compare(*v, *again) != 0 || corvane::semver::Compare(*v, *v) != 0) std::abort();
  return 0;
}
