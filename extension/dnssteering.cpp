/*
 * Builds the steering pair, whose direct addresses read the same managed-hosts object.
 */
#include "extension/dnssteering.h"

namespace corvane::extension {

DNSSteering DNSSteering::New(base::Clock* clock) {
  auto hosts = std::make_shared<ManagedHosts>();
  return DNSSteering{hosts, std::make_shared<DirectAddresses>(hosts, clock)};
}

const DNSSteering& DNSSteering::Shared() {
  // Made once on first call and never freed.
  static const DNSSteering* shared = new DNSSteering(New());
  return *shared;
}

}  // namespace corvane::extension
