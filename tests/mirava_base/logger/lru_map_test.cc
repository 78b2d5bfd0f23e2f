#include "mirava_base/logger/lru_map.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace mirava {
namespace {

template <typename Map>
class LruMapTest : public ::testing::Test {};

using MapKinds = ::testing::Types<LruMap<std::string, int>, LruHashMap<std::string, int>>;
TYPED_TEST_SUITE(LruMapTest, MapKinds);

// Which of |keys| are still held.
template <typename Map>
std::string Held(Map& map, const std::vector<std::string>& keys) {
  std::string held;
  for (const std::string& key : keys) {
    if (map.Get(key))
      held += key;
  }
  return held;
}

TYPED_TEST(LruMapTest, EvictsTheLeastRecentlyUsed) {
  TypeParam map(3);
  map.Insert("a", 1);
  map.Insert("b", 2);
  map.Insert("c", 3);
  ASSERT_NE(map.Get("a"), nullptr);  // "b" is now the oldest
  map.Insert("d", 4);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.Get("b"), nullptr);
  // Recency now (newest first): d, a, c — so "c" goes next.
  map.Insert("e", 5);
  EXPECT_EQ(map.Get("c"), nullptr);
  ASSERT_NE(map.Get("a"), nullptr);
  EXPECT_EQ(*map.Get("a"), 1);
  EXPECT_EQ(*map.Get("e"), 5);
}

TYPED_TEST(LruMapTest, ReplacingAKeyEvictsNothing) {
  TypeParam map(2);
  map.Insert("a", 1);
  map.Insert("b", 2);
  EXPECT_EQ(map.Insert("a", 10), 10);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(Held(map, {"a", "b"}), "ab");
  EXPECT_EQ(*map.Get("a"), 10);
  // "b" was used last by Held, then "a": inserting evicts "b".
  map.Insert("c", 3);
  EXPECT_EQ(Held(map, {"a", "b", "c"}), "ac");
}

TYPED_TEST(LruMapTest, ZeroCapacityStillHoldsTheNewestEntry) {
  TypeParam map(0);
  map.Insert("a", 1);
  map.Insert("b", 2);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(Held(map, {"a", "b"}), "b");
}

}  // namespace
}  // namespace mirava
