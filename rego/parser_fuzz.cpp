// Feeds arbitrary text to the module and query parsers and compiles what parses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rego/compiler.h"
#include "rego/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace corvane::rego;
  for (auto version : {RegoVersion::kV1, RegoVersion::kV0}) {
    auto m = ParseModule("fuzz.rego", text, ParseOptions{version, true});
    if (m) {
      auto c = Compile({{"fuzz.rego", *m}}, CompileOptions{{"http.send"}});
      (void)c;
    }
  }
  auto q = ParseQuery(text, ParseOptions{});
  (void)q;
  return 0;
}
