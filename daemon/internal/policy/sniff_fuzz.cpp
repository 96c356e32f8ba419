// Feeds arbitrary first bytes of a flow to the host sniffers and arbitrary patterns to the
// host-rule glob: none may read outside its input or fail to end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/internal/policy/engine.h"
#include "daemon/internal/policy/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace corvane::daemon::policy;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (LooksLikeHttp(in)) {
    (void)SplitHostAndDefaultPort(TryHttpHost(in), 80);
  } else {
    (void)TryTlsSni(in);
  }
  // First line as a pattern, the rest as a host name; hosts are short, so keep matching bounded.
  auto nl = in.find('\n');
  if (nl != std::string_view::npos && nl < 64 && size - nl < 256) {
    if (auto g = Glob::Compile(in.substr(0, nl))) (void)g->Match(in.substr(nl + 1));
    (void)NormalizeHost(in.substr(nl + 1));
  }
  return 0;
}
