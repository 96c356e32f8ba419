/*
 * Tells whether a TCP address can be listened on by opening a listener there and closing it at
 * once.
 */
#include "daemon/internal/portcheck/portcheck.h"

#include "base/net.h"

namespace corvane::daemon::portcheck {

bool IsHostPortFree(std::string_view address) {
  auto ln = base::ListenTcp(address);
  if (!ln) return false;
  (*ln)->Close();
  return true;
}

}  // namespace corvane::daemon::portcheck
