// corvaned: the root daemon. Its `agent` command holds the policy, the local proxy, the tunnel
// to the gateway, and the connection, discovery and reporting services.
#include <string>
#include <vector>

#include "base/limits.h"
#include "daemon/internal/entrypoint/entrypoint.h"

int main(int argc, char** argv) {
  // Every flow holds descriptors; the 1024 of a default soft limit run out after about a
  // hundred.
  corvane::base::RaiseDescriptorLimit();
  return corvane::daemon::entrypoint::Main(std::vector<std::string>(argv + 1, argv + argc));
}
