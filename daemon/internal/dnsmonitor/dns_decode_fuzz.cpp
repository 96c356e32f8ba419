// Captured packets come from any host on the network: the decoder must reject every
// malformed one without crashing, looping or reading past the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/internal/dnsmonitor/dns.h"

using namespace corvane::dnsmonitor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the link-layer type; the rest is the captured packet.
  static constexpr int kLinks[] = {kLinkEthernet, kLinkLinuxSLL, kLinkLinuxSLL2, kLinkRaw, kLinkIPv6};
  const int link = kLinks[data[0] % (sizeof kLinks / sizeof kLinks[0])];
  std::span<const uint8_t> packet(data + 1, size - 1);
  auto m = DecodePacket(link, packet);
  if (m) {
    for (const auto& q : m->questions) (void)TypeName(q.type);
  }
  // The same bytes as a bare DNS message reach the name decoder directly.
  (void)ParseMessage(packet);
  return 0;
}
