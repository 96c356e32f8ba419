// The broker reads frames from any local peer it admits: whatever the bytes, a frame is a JSON
// object within the size and nesting bounds, or an error; its configurations decode or fail.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/testing/memconn.h"
#include "platform/netext/protocol.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  base::testing::MemConn conn(input);
  for (;;) {
    auto j = netext::ReadFrame(conn);
    if (!j) break;
    if (!j->is_object()) __builtin_trap();
    auto params = j->find("params");
    if (params == j->end()) continue;
    (void)netext::TunnelConfigurationFromJSON(*params);
    (void)netext::DNSProxyConfigurationFromJSON(*params);
    (void)netext::TunnelStateFromJSON(*params);
  }
  return 0;
}
