/*
 * Tests the LRU cache against a fake clock: eviction order and batch size, replacement of an
 * existing key, expiry that Get does not extend but Set does, and the capacity bound under
 * concurrent Set and Get.
 */
#include "lrucache/lrucache.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::lrucache {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TEST(CacheTest, StoresAndEvictsLeastRecentlyUsed) {
  base::FakeClock clock;
  Cache<std::string, int> c(2, clock);
  c.Set("a", 1, hours(1));
  c.Set("b", 2, hours(1));
  ASSERT_EQ(c.Get("a"), 1);  // "b" is now the least recently used
  c.Set("c", 3, hours(1));
  EXPECT_EQ(c.Get("b"), std::nullopt);
  EXPECT_EQ(c.Get("a"), 1);
  EXPECT_EQ(c.Get("c"), 3);
  EXPECT_EQ(c.Len(), 2u);
}

TEST(CacheTest, EvictsInBatches) {
  base::FakeClock clock;
  Cache<int, int> c(10, clock, 3);
  for (int i = 0; i < 10; ++i) c.Set(i, i, hours(1));
  ASSERT_EQ(c.Get(0), 0);  // 1, 2 and 3 are now the least recently used
  c.Set(10, 10, hours(1));
  // With capacity 10, the eleventh Set goes over, so one batch of 3 is evicted: 11 - 3 = 8 left.
  EXPECT_EQ(c.Len(), 8u);
  for (int gone : {1, 2, 3}) EXPECT_EQ(c.Get(gone), std::nullopt) << gone;
  for (int kept : {0, 4, 9, 10}) EXPECT_EQ(c.Get(kept), kept) << kept;
}

TEST(CacheTest, ReplacingKeepsOneEntry) {
  base::FakeClock clock;
  Cache<std::string, int> c(2, clock);
  c.Set("a", 1, hours(1));
  c.Set("a", 5, hours(1));
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.Get("a"), 5);
}

TEST(CacheTest, EntriesExpireAndGetDoesNotRenew) {
  base::FakeClock clock;
  Cache<std::string, int> c(4, clock);
  c.Set("a", 1, hours(10));
  clock.Advance(hours(9) + minutes(59));
  ASSERT_EQ(c.Get("a"), 1);
  // Exactly 10 hours after Set the entry counts as expired, and Get removes it, so Len drops to 0.
  clock.Advance(minutes(1));
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.Len(), 0u);
}

TEST(CacheTest, SetRenewsLife) {
  base::FakeClock clock;
  Cache<std::string, int> c(4, clock);
  c.Set("a", 1, hours(10));
  clock.Advance(hours(9));
  c.Set("a", 1, hours(10));
  // The second Set at 9 hours moves expiry to 19 hours, so at 18 hours the entry is still there.
  clock.Advance(hours(9));
  EXPECT_EQ(c.Get("a"), 1);
}

TEST(CacheTest, ConcurrentUseKeepsCapacity) {
  Cache<int, int> c(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        c.Set((i * 7 + t) % 50, i, hours(1));
        (void)c.Get(i % 50);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Keys span 0 to 49 against a capacity of 16, so Sets keep evicting, and the count must end no
  // higher than capacity.
  EXPECT_LE(c.Len(), 16u);
}

}  // namespace
}  // namespace corvane::lrucache
