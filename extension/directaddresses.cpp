/*
 * Keeps the table of DNS answers that decides which addresses are direct, and reports its verdicts
 * to an optional mirror. Record files each answered address under a canonical key with its names,
 * expiry and last-seen time, and puts a six-hour hold on addresses answered for a managed name.
 * Contains and Record both compute verdicts through DirectForLocked, which caches each entry's
 * result per pattern version. mu_ guards the entries and holds, and mirror_mu_ guards the mirror.
 * The two locks are never held together, and the mirror is always called after both are released.
 */
#include "extension/directaddresses.h"

#include <algorithm>
#include <cmath>

#include "base/netaddr.h"

namespace corvane::extension {

namespace {

// The IPv4-mapped IPv6 prefix ::ffff:0:0/96. Addresses under it share a key with the plain IPv4
// form.
constexpr std::string_view kMappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);

// The name as the answers and patterns compare it: lowercased, one trailing dot removed.
std::string NormalName(std::string_view name) {
  // "Api.Chat.Test." becomes "api.chat.test".
  std::string n = LowerASCII(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

}  // namespace

std::string CanonicalAddress(std::string_view bytes) {
  if (bytes.size() == 16 && bytes.substr(0, 12) == kMappedPrefix) return std::string(bytes.substr(12));
  return std::string(bytes);
}

std::string CanonicalAddressKey(std::string_view text) {
  // The first non-empty piece between "%" signs: a zone suffix is dropped.
  std::string_view piece;
  // Empty pieces are skipped: "fe80::1%en0" keeps "fe80::1", and "%en0" keeps "en0", which then
  // fails to parse and gives "".
  while (!text.empty()) {
    auto pct = text.find('%');
    piece = text.substr(0, pct);
    if (!piece.empty() || pct == std::string_view::npos) break;
    text.remove_prefix(pct + 1);
  }
  if (piece.empty()) return "";
  auto ip = base::ParseIp(piece);
  if (!ip) return "";
  const char* b = reinterpret_cast<const char*>(ip->bytes.data());
  return ip->v4 ? std::string(b, 4) : CanonicalAddress(std::string_view(b, 16));
}

DirectAddresses::DirectAddresses(std::shared_ptr<const HostMatcher> matcher, base::Clock* clock)
    : matcher_(std::move(matcher)), clock_(clock ? *clock : base::SystemClock()) {}

void DirectAddresses::Record(std::string_view name, const std::vector<std::string>& addresses, double ttl_seconds) {
  std::string n = NormalName(name);
  if (n.empty() || addresses.empty()) return;
  // With no managed patterns nothing is ever direct, because Contains returns false first, so
  // nothing is recorded.
  if (!matcher_->HasManagedHosts()) return;
  const bool managed_name = matcher_->Matches(n);
  const TimePoint now = clock_.Now();
  // DNS TTLs are unsigned; anything else (negative, not a number) counts as 0.
  double ttl = ttl_seconds > 0 ? std::min(ttl_seconds, static_cast<double>(kDirectEntryLifetimeCap.count())) : 0.0;
  // The TTL is capped at the one-hour lifetime cap: 7200 gives 3600. A negative or NaN TTL fails
  // the `> 0` test and gives 0, so such entries expire at once.
  const TimePoint expiry =
      now + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(ttl));

  std::vector<std::pair<std::string, std::optional<TimePoint::duration>>> verdicts;
  // The mirror is fetched before mu_ is taken, so mirror_mu_ is never held together with mu_.
  auto mirror = Mirror();
  std::unique_lock lock(mu_);
  for (const auto& a : addresses) {
    if (a.size() != 4 && a.size() != 16) continue;
    std::string key = CanonicalAddress(a);
    // Verdicts are gathered only when a mirror exists; they are computed after the loop so that
    // every address of this answer is already recorded.
    if (mirror) verdicts.emplace_back(key, std::nullopt);
    // A managed name holds the address not-direct for six hours, even if other names that resolve
    // to it are unmanaged.
    if (managed_name) Hold(key, now);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxDirectEntries) EvictOldest(now);
      it = entries_.emplace(key, Entry{.direct = false, .expires = expiry, .last_seen = now}).first;
    }
    Entry& e = it->second;
    // Up to eight names per address are kept. A ninth new name marks the entry overflowed, and an
    // overflowed entry is never direct, because no name can be overlooked.
    if (e.names.contains(n) || e.names.size() < kMaxNamesPerAddress) {
      e.names.insert(n);
    } else {
      e.overflowed = true;
    }
    // The expiry only moves forward, so a short TTL never cuts an earlier, longer one. Resetting
    // verdict_version forces DirectForLocked to recompute after the names change.
    e.expires = std::max(e.expires, expiry);
    e.last_seen = now;
    e.verdict_version = 0;
  }
  if (!mirror) return;
  for (auto& [key, direct_for] : verdicts) direct_for = DirectForLocked(key, now);
  lock.unlock();
  for (const auto& [key, direct_for] : verdicts) {
    base::IpAddr ip;
    ip.v4 = key.size() == 4;
    std::copy(key.begin(), key.end(), ip.bytes.begin());
    if (direct_for) {
      // Whole seconds, rounded down: the copy never outlives the entry.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*direct_for);
      // 2.7 s left tells the mirror Direct for 2 s, while 0.4 s rounds to 0 and is reported as
      // NotDirect.
      if (seconds.count() >= 1) {
        mirror->Direct(ip, seconds);
        continue;
      }
    }
    mirror->NotDirect(ip);
  }
}

void DirectAddresses::SetMirror(std::shared_ptr<DirectMirror> mirror) {
  std::lock_guard lock(mirror_mu_);
  mirror_ = std::move(mirror);
}

std::shared_ptr<DirectMirror> DirectAddresses::Mirror() const {
  std::lock_guard lock(mirror_mu_);
  return mirror_;
}

void DirectAddresses::PatternsChanged() {
  std::shared_ptr<DirectMirror> mirror;
  {
    std::lock_guard lock(mirror_mu_);
    const uint64_t version = matcher_->CurrentVersion();
    // The mirror forgets only when the matcher's version has moved since the last call; repeated
    // calls for one version do nothing.
    if (version == mirrored_version_) return;
    mirrored_version_ = version;
    mirror = mirror_;
  }
  // Forget runs after mirror_mu_ is released.
  if (mirror) mirror->Forget();
}

void DirectAddresses::Hold(const std::string& key, TimePoint now) {
  // When the table is full, a new key evicts the hold that ends soonest; an existing key is just
  // refreshed.
  if (!held_.contains(key) && held_.size() >= kMaxDirectHolds) {
    auto earliest = std::min_element(held_.begin(), held_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    held_.erase(earliest);
  }
  held_[key] = now + kManagedHold;
}

void DirectAddresses::EvictOldest(TimePoint now) {
  // All expired entries go first. Only when none has expired is the entry seen least recently
  // dropped, so exactly one live entry is lost.
  std::size_t removed = std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
  if (removed > 0 || entries_.empty()) return;
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
  entries_.erase(oldest);
}

bool DirectAddresses::Contains(std::string_view address) const {
  if (!matcher_->HasManagedHosts()) return false;
  std::string key = CanonicalAddressKey(address);
  // Text that is no address is never direct.
  if (key.empty()) return false;
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  return DirectForLocked(key, now).has_value();
}

std::optional<DirectAddresses::TimePoint::duration> DirectAddresses::DirectForLocked(const std::string& key,
                                                                                     TimePoint now) const {
  const uint64_t version = matcher_->CurrentVersion();
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  // An expired entry stays in the table until eviction removes it, but it is no longer direct.
  if (e.expires <= now) return std::nullopt;
  if (auto h = held_.find(key); h != held_.end()) {
    // A hold still running makes the address not direct; an ended hold is erased here, which is
    // why held_ is mutable.
    if (now < h->second) return std::nullopt;
    held_.erase(h);
  }
  // The verdict is recomputed only when the pattern version differs from the cached one. A name
  // matching any pattern, or an overflowed name set, makes the address not direct.
  if (e.verdict_version != version) {
    e.direct = !e.overflowed &&
               std::none_of(e.names.begin(), e.names.end(), [&](const std::string& n) { return matcher_->Matches(n); });
    e.verdict_version = version;
  }
  if (!e.direct) return std::nullopt;
  // The time left until expiry, which Record turns into the mirror's lifetime.
  return e.expires - now;
}

void DirectAddresses::RemoveAll() {
  {
    std::lock_guard lock(mu_);
    entries_.clear();
    held_.clear();
  }
  // The mirror is told after mu_ is released, as the mirror contract requires.
  if (auto m = Mirror()) m->Forget();
}

std::size_t DirectAddresses::EntryCountForTesting() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace corvane::extension
