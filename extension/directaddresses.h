// The addresses that DNS answers tied only to names no managed pattern covers ("direct"):
// flows to them are left alone instead of being steered. An address answered for a managed
// name is held as not direct for six hours, whatever else resolves to it.
//
// Both tables are bounded (4096 entries, 4096 holds) and every verdict is computed at most
// once per address and pattern version.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/netaddr.h"
#include "extension/managedhosts.h"

namespace corvane::extension {

inline constexpr std::chrono::seconds kDirectEntryLifetimeCap{3600};
inline constexpr std::chrono::seconds kManagedHold{21600};
inline constexpr std::size_t kMaxDirectEntries = 4096;
inline constexpr std::size_t kMaxDirectHolds = 4096;
inline constexpr std::size_t kMaxNamesPerAddress = 8;

// Told of the verdicts an answer settles, so that a copy elsewhere (the kernel's) follows
// them: an address became direct for a while, an address is not direct (any more), or
// everything is forgotten. Called outside the table's lock.
class DirectMirror {
 public:
  virtual ~DirectMirror() = default;
  virtual void Direct(const base::IpAddr& ip, std::chrono::seconds lifetime) = 0;
  virtual void NotDirect(const base::IpAddr& ip) = 0;
  virtual void Forget() = 0;
};

class DirectAddresses {
 public:
  explicit DirectAddresses(std::shared_ptr<const HostMatcher> matcher, base::Clock* clock = nullptr);

  // The copy that follows the verdicts (none: nothing follows).
  void SetMirror(std::shared_ptr<DirectMirror> mirror);
  // The host patterns may have changed: when they did, verdicts told to the mirror may no
  // longer hold, and it forgets them.
  void PatternsChanged();

  // One answer: the question's name, its address records (4 or 16 bytes each, as A and AAAA
  // records carry them) and the smallest TTL of those records.
  void Record(std::string_view name, const std::vector<std::string>& addresses, double ttl_seconds);
  // Whether the address (text, an IPv6 zone suffix ignored) is known to be direct.
  bool Contains(std::string_view address) const;
  void RemoveAll();

  std::size_t EntryCountForTesting() const;

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Entry {
    bool direct = false;
    TimePoint expires;
    TimePoint last_seen;
    std::set<std::string> names;
    bool overflowed = false;
    uint64_t verdict_version = 0;  // 0: not computed (versions start at 1)
  };

  // The time an entry stays direct from now, or nothing when it is not direct. Takes mu_.
  std::optional<TimePoint::duration> DirectForLocked(const std::string& key, TimePoint now) const;
  std::shared_ptr<DirectMirror> Mirror() const;
  void Hold(const std::string& key, TimePoint now);
  void EvictOldest(TimePoint now);

  std::shared_ptr<const HostMatcher> matcher_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Entry> entries_;
  mutable std::unordered_map<std::string, TimePoint> held_;
  mutable std::mutex mirror_mu_;
  std::shared_ptr<DirectMirror> mirror_;
  uint64_t mirrored_version_ = 0;  // the patterns' version the mirror's verdicts were made with
};

// The key of an address: its bytes in network order, an IPv4-mapped IPv6 address as its
// four IPv4 bytes.
std::string CanonicalAddress(std::string_view bytes);
// The key of an address text ("" when it is no address). Text after a "%" is dropped.
std::string CanonicalAddressKey(std::string_view text);

}  // namespace corvane::extension
