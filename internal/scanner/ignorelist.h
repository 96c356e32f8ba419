// The process-wide list of files that the scanner passes over for a while: files whose
// extraction failed and files that were empty. Bounded, so memory stays flat however many
// files fail; the least recently used entries go first, a tenth at a time.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "lrucache/lrucache.h"

namespace corvane::scanner {

inline constexpr std::size_t kIgnoreCapacity = 1024;
inline constexpr auto kIgnoreFailed = std::chrono::hours(24 * 30);
inline constexpr auto kIgnoreEmpty = std::chrono::hours(24);

class IgnoreList {
 public:
  explicit IgnoreList(base::Clock& clock = base::SystemClock())
      : cache_(kIgnoreCapacity, clock, kIgnoreCapacity / 10) {}
  bool Ignored(const std::string& path) { return cache_.Get(path).has_value(); }
  void Ignore(const std::string& path, base::Duration lifetime) { cache_.Set(path, true, lifetime); }
  std::size_t Size() const { return cache_.Len(); }

 private:
  lrucache::Cache<std::string, bool> cache_;
};

// The list every scanner of the process shares; it outlives sessions.
IgnoreList& SharedIgnoreList();

}  // namespace corvane::scanner
