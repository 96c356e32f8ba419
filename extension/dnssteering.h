// The state the transparent proxy and the DNS proxy share, one of each per process: the
// managed and excluded host patterns, and the addresses known to be direct.
//
// Lock order: the direct addresses' lock may be held while the patterns' lock is taken, never
// the reverse; the provider's configuration lock comes before both.
#pragma once

#include <memory>

#include "extension/directaddresses.h"
#include "extension/managedhosts.h"

namespace corvane::extension {

struct DNSSteering {
  std::shared_ptr<ManagedHosts> managedHosts;
  std::shared_ptr<DirectAddresses> directAddresses;

  // The process-wide pair, made on first use.
  static const DNSSteering& Shared();
  // A pair of its own (tests).
  static DNSSteering New(base::Clock* clock = nullptr);
};

}  // namespace corvane::extension
