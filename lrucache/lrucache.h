// A least-recently-used cache whose entries expire a fixed time after they were stored.
//
// Safe for concurrent use. Reading an entry makes it the most recently used one but does not
// extend its life; storing it again does. Time comes from a base::Clock so tests can move it.
#pragma once

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/clock.h"

namespace corvane::lrucache {

template <class K, class V>
class Cache {
 public:
  using TimePoint = base::Clock::TimePoint;

  // capacity must be at least 1. When the cache grows beyond it, evict_batch least recently
  // used entries go at once (at least one), so a full cache does not evict on every store.
  explicit Cache(size_t capacity, base::Clock& clock = base::SystemClock(), size_t evict_batch = 1)
      : capacity_(capacity < 1 ? 1 : capacity), evict_batch_(evict_batch < 1 ? 1 : evict_batch), clock_(clock) {}

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores value under key for ttl, replacing any entry, and evicts the least recently used
  // entry when the cache grows beyond its capacity.
  void Set(const K& key, V value, std::chrono::nanoseconds ttl) {
    TimePoint expires = clock_.Now() + std::chrono::duration_cast<TimePoint::duration>(ttl);
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->expires = expires;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front(Entry{key, std::move(value), expires});
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      for (size_t i = 0; i < evict_batch_ && order_.size() > 1; ++i) {
        index_.erase(order_.back().key);
        order_.pop_back();
      }
    }
  }

  // The unexpired value under key. An expired entry is removed.
  std::optional<V> Get(const K& key) {
    TimePoint now = clock_.Now();
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (now >= it->second->expires) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  void Remove(const K& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }

  // Entries held, expired ones included until they are looked up or evicted.
  size_t Len() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  struct Entry {
    K key;
    V value;
    TimePoint expires;
  };

  const size_t capacity_;
  const size_t evict_batch_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<K, typename std::list<Entry>::iterator> index_;
};

}  // namespace corvane::lrucache
