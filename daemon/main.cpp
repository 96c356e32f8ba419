// corvaned: the root daemon. Its `agent` command holds the policy, the local proxy, the tunnel
// to the gateway, and the connection, discovery and reporting services.
#include <string>
#include <vector>

#include "daemon/internal/entrypoint/entrypoint.h"

int main(int argc, char** argv) {
  return corvane::daemon::entrypoint::Main(std::vector<std::string>(argv + 1, argv + argc));
}
