// Feeds arbitrary text to the unverified token parser and the decoded printer.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "ostrel/pkgs/token/identity_token.h"
#include "ostrel/pkgs/token/print.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = corvane::token::ParseUnverified(text);
  if (t) {
    (void)t->Map();
    (void)t->ToJSON();
  }
  std::ostringstream out;
  (void)corvane::token::Fprint(out, text, {corvane::token::PrintOptionDecoded()});
  return 0;
}
