// The extension document comes from the daemon and is passed on as it is; telling a stop from
// a setup must never crash, and a stop is only ever a JSON document (null or an object).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clients/internal/extension/extension.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (corvane::clients::extension::IsStopRequest(doc)) {
    auto j = nlohmann::json::parse(doc, nullptr, false);
    if (j.is_discarded() || !(j.is_null() || j.is_object())) __builtin_trap();
  }
  return 0;
}
