// Feeds arbitrary text to the JSON reader (policies read JSON from their input with
// json.unmarshal) and checks that what it reads survives writing and reading again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rego/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::rego;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = ValueFromJson(text);
  if (!v) return 0;
  auto again = ValueFromJson(v->ToJson());
  if (!again || *again != *v) std::abort();
  (void)v->ToString();
  return 0;
}
