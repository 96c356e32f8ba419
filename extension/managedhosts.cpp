/*
 * Keeps the managed and excluded pattern lists behind one shared pointer. Update parses both
 * lists, then swaps the pointer under the mutex and raises the version only when the patterns
 * differ. Matches normalizes the host, copies the pointer under the lock, and tests the patterns
 * outside the lock: managed patterns first, then excluded ones.
 */
#include "extension/managedhosts.h"

#include <algorithm>

namespace corvane::extension {

namespace {

std::vector<HostPattern> ParseAll(const std::vector<std::string>& texts) {
  std::vector<HostPattern> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(HostPattern::Parse(t));
  return out;
}

bool AnyMatches(const std::vector<HostPattern>& patterns, std::string_view host) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const HostPattern& p) { return p.Matches(host); });
}

}  // namespace

void ManagedHosts::Update(const std::vector<std::string>& managed, const std::vector<std::string>& excluded) {
  auto lists = std::make_shared<Lists>(Lists{ParseAll(excluded), ParseAll(managed)});
  std::lock_guard lock(mu_);
  // Comparing the parsed patterns rather than the texts means that resupplying an equal
  // configuration keeps the old version number.
  if (lists->excluded == lists_->excluded && lists->managed == lists_->managed) return;
  lists_ = std::move(lists);
  ++version_;
}

bool ManagedHosts::Matches(std::string_view host) const {
  std::string h = LowerASCII(host);
  // Only one trailing dot is dropped, so "a.example." becomes "a.example" and "a.example.."
  // becomes "a.example."; a bare "." becomes empty and matches nothing.
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  std::shared_ptr<const Lists> lists;
  {
    std::lock_guard lock(mu_);
    lists = lists_;
  }
  // With no managed patterns nothing matches, whatever the excluded list holds.
  if (!AnyMatches(lists->managed, h)) return false;
  return !AnyMatches(lists->excluded, h);
}

bool ManagedHosts::HasManagedHosts() const {
  std::lock_guard lock(mu_);
  return !lists_->managed.empty();
}

uint64_t ManagedHosts::CurrentVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}

}  // namespace corvane::extension
