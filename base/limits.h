// Process limits a server sets for itself at start.
#pragma once

#include <cstdint>

namespace corvane::base {

// Raises the soft limit of open descriptors to the hard one, so that a server holding a few
// descriptors per connection is not stopped at the traditional 1024 (which only select() ever
// needed). Returns the soft limit in force afterwards.
uint64_t RaiseDescriptorLimit();

}  // namespace corvane::base
