/*
 * Exercises the ids and tags of StatusCounterSet and the way its calls reach the process-wide
 * StatusCenter, which gathers values per id. Because the id counter lives as long as the process,
 * absolute ids are checked only in a child process; the other tests compare ids with each other.
 * The test that feeds values also collects or removes its ids, so that nothing stays in the shared
 * center.
 */
#include "mirava_base/statistics/status_counter_set.h"

#include <stdint.h>
#include <stdlib.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace mirava {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Ids come from a process-wide counter, so the first ids are checked in a
// fresh process.
TEST(StatusCounterSetDeathTest, IdsStartAtOneInEveryProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child reports through its exit code. The temporary copy must show id 1 again, so copying
  // takes no new id.
  EXPECT_EXIT(
      {
        StatusCounterSet first(0x1c8);
        StatusCounterSet second(first.id());
        const bool ok = first.id() == 1 && second.id() == 2 && first.tag() == "[1:1c8]" &&
                        StatusCounterSet(first).id() == 1;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StatusCounterSetTest, TagShowsIdAndTheOwnersLow16BitsInHex) {
  struct Case {
    uintptr_t owner;
    const char* suffix;
  };
  // 0xABCDEF keeps its low 16 bits, 0xCDEF, in lower case; 0x10000 keeps 0, printed without
  // padding.
  const Case kCases[] = {{0x7f0012301c8, ":1c8]"}, {0xABCDEF, ":cdef]"}, {0x10000, ":0]"}};
  for (const Case& c : kCases) {
    StatusCounterSet set(c.owner);
    EXPECT_EQ(set.tag(), "[" + std::to_string(set.id()) + c.suffix);
  }
}

TEST(StatusCounterSetTest, CopiesFeedTheSameId) {
  StatusCounterSet original(1);
  StatusCounterSet copy = original;
  StatusCounterSet other(2);
  EXPECT_EQ(copy.id(), original.id());
  EXPECT_EQ(copy.tag(), original.tag());
  EXPECT_EQ(other.id(), original.id() + 1);

  // Key 3 adds 4 and 5 to 9, and the flag reads as 1.
  original.AddToSum(3, 4);
  copy.AddToSum(3, 5);
  copy.SetFlag(4);
  other.AddToSum(3, 100);
  EXPECT_THAT(StatusCenter::GetInstance()->CollectAndClear(original.id()).values,
              ElementsAre(Pair(3u, 9), Pair(4u, 1)));
  StatusCenter::GetInstance()->RemoveId(other.id());
}

TEST(StatusCounterSetTest, SetsBuiltOnManyThreadsGetDistinctIds) {
  constexpr int kThreads = 8;
  constexpr int kSetsPerThread = 200;
  std::mutex lock;
  std::set<int32_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<int32_t> mine;
      for (int i = 0; i < kSetsPerThread; ++i)
        mine.push_back(StatusCounterSet(0).id());
      std::lock_guard<std::mutex> hold(lock);
      ids.insert(mine.begin(), mine.end());
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // A duplicate id would shrink the set below 8 * 200 = 1600.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kSetsPerThread));
}

}  // namespace
}  // namespace mirava
