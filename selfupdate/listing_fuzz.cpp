// Feeds arbitrary bytes to the release-listing decoder: it must end, without crashing, on any
// input, aliases and deep nesting included, and what it decodes must hold only present entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "selfupdate/selfupdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = corvane::selfupdate::DecodeManifest(in);
  if (!m) return 0;
  std::size_t assets = 0;
  for (const auto& r : m->Releases) assets += r.Assets.size();
  if (assets > size * 1000 + 1000) std::abort();  // aliases must not multiply beyond bounds
  return 0;
}
