// The built-in public roots, embedded at build time.
#pragma once

#include <cstddef>

namespace corvane::diag::diagnose {

struct EmbeddedRoot {
  const char* pem;
  // RFC 3339 time after which the root vouches for no newly issued certificate; "" for none.
  const char* distrust_after;
};

extern const EmbeddedRoot kEmbeddedRoots[];
extern const std::size_t kEmbeddedRootCount;

}  // namespace corvane::diag::diagnose
