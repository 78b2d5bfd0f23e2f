/*
 * Checks how StatusCenter folds samples into one entry per key and hands them out. Count and sum
 * end up as plain values; the other kinds end up as lists of bucket and frequency. Samples go
 * either to a global table or to the table of an id, and a collection merges the global table with
 * one id's table and clears both. The report then regroups the result under the SDK version, and
 * the last test runs feeding and collecting at once on several threads.
 */
#include "mirava_base/statistics/status_center.h"

#include <stdint.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mirava_base/core/sdk_version.h"

namespace mirava {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr StatusKey kKey = 42;

TEST(StatusCenterTest, EachKindFoldsItsSamples) {
  // For average, bucketed sum, root mean square, max and min, sample_param is the width of a
  // bucket step.
  struct Sample {
    int32_t sample;
    int32_t sample_param;
  };
  struct Case {
    const char* name;
    int32_t kind;
    // For a count, a non-zero low byte makes it a flag that stays at 1, so 0x100 still counts; for
    // a distribution, 1 records each magnitude once.
    int32_t param;
    std::vector<Sample> samples;
    // A value when |buckets| is empty.
    int32_t value;
    StatusBuckets buckets;
  };
  // A stepped result lands on the bound above it, (result / width + 1) * width with the division
  // cut towards zero: the mean 14.5 gives 20, the sum 75 gives 80, and the minimum -25 gives (-2 +
  // 1) * 10 = -10. The root mean square of 3 and 4 is 3.54, rounded to 4, and gives 5. A maximum
  // has ten steps at most, so 250 with width 10 ends at 100. Bounds beyond int32 become its
  // largest value.
  const Case kCases[] = {
      {"flag set three times", kCount, 1, {{0, 0}, {0, 0}, {0, 0}}, 1, {}},
      {"count", kCount, 0, {{9, 0}, {9, 0}, {9, 0}, {9, 0}, {9, 0}}, 5, {}},
      {"count flag is the param's low byte", kCount, 0x100, {{0, 0}, {0, 0}}, 2, {}},
      {"sum", kSum, 0, {{5, 0}, {-2, 0}, {10, 0}}, 13, {}},
      {"sum saturates", kSum, 0, {{kInt32Max, 0}, {kInt32Max, 0}}, kInt32Max, {}},
      {"sum saturates below", kSum, 0, {{kInt32Min, 0}, {-1, 0}}, kInt32Min, {}},
      {"distribution counts magnitudes",
       kDistribution,
       0,
       {{3, 0}, {-3, 0}, {4, 0}},
       0,
       {{3, 2}, {4, 1}}},
      {"distribution presence",
       kDistribution,
       1,
       {{3, 0}, {3, 0}, {-3, 0}, {4, 0}},
       0,
       {{3, 1}, {4, 1}}},
      {"distribution of the lowest int", kDistribution, 0, {{kInt32Min, 0}}, 0, {{kInt32Max, 1}}},
      {"average 14.5 rounds up", kAverage, 0, {{12, 10}, {17, 10}}, 0, {{20, 1}}},
      {"average of magnitudes", kAverage, 0, {{-12, 10}, {-17, 10}}, 0, {{20, 1}}},
      {"average beyond int32", kAverage, 0, {{kInt32Min, 1000000000}}, 0, {{kInt32Max, 1}}},
      {"bucketed sum", kBucketedSum, 0, {{30, 10}, {45, 10}}, 0, {{80, 1}}},
      {"root mean square, width below 2 is 1", kRootMeanSquare, 0, {{3, 0}, {4, 1}}, 0, {{5, 1}}},
      {"root mean square beyond int32",
       kRootMeanSquare,
       0,
       {{kInt32Min, 1000000000}},
       0,
       {{kInt32Max, 1}}},
      {"max in the last open step", kMax, 0, {{250, 10}}, 0, {{100, 1}}},
      {"max of negatives is 0", kMax, 0, {{-5, 10}, {-7, 10}}, 0, {{10, 1}}},
      {"max uses the latest width", kMax, 0, {{50, 10}, {5, 100}}, 0, {{100, 1}}},
      {"max bound saturates", kMax, 0, {{kInt32Max, 1000000000}}, 0, {{kInt32Max, 1}}},
      {"min", kMin, 0, {{7, 2}, {3, 2}}, 0, {{4, 1}}},
      {"min negative step rounds towards zero", kMin, 0, {{-25, 10}}, 0, {{-10, 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StatusCenter center;
    for (const Sample& s : c.samples)
      center.Set(kKey, {c.kind, c.param, s.sample, s.sample_param});
    const StatusResult result = center.CollectAndClear(0);
    if (c.buckets.empty()) {
      EXPECT_THAT(result.values, ElementsAre(Pair(kKey, c.value)));
      EXPECT_THAT(result.buckets, IsEmpty());
    } else {
      EXPECT_THAT(result.values, IsEmpty());
      ASSERT_EQ(result.buckets.count(kKey), 1u);
      EXPECT_THAT(result.buckets.at(kKey), ElementsAreArray(c.buckets));
    }
  }
}

TEST(StatusCenterTest, UnknownKindsAreDroppedAndTheFirstSampleFixesTheKind) {
  StatusCenter center;
  // Kinds 0 and 9 leave no entry at all, and key 3 takes the later sample's 6 into its sum: 5 + 6
  // = 11.
  center.Set(1, {0, 0, 5, 0});
  center.Set(2, {9, 0, 5, 0});
  center.Set(3, {kSum, 0, 5, 0});
  center.Set(3, {kCount, 0, 6, 0});  // goes to the sum
  EXPECT_THAT(center.CollectAndClear(0).values, ElementsAre(Pair(3u, 11)));
}

TEST(StatusCenterTest, CollectionClearsGlobalAndTheIdsTableOnly) {
  StatusCenter center;
  center.Set(1, {kSum, 0, 5, 0});
  center.Set(2, {kMax, 0, 3, 1});
  center.SetForId(7, 1, {kSum, 0, 8, 0});  // replaces the global value
  center.SetForId(7, 2, {kMax, 0, 6, 1});  // does not replace global buckets
  center.SetForId(7, 3, {kCount, 0, 0, 0});
  center.SetForId(8, 1, {kSum, 0, 100, 0});

  StatusResult first = center.CollectAndClear(7);
  EXPECT_THAT(first.values, ElementsAre(Pair(1u, 8), Pair(3u, 1)));
  // The global maximum 3 with width 1 gives bucket 4; id 7's own 6 would have given 7.
  EXPECT_THAT(first.buckets, ElementsAre(Pair(2u, ElementsAre(Pair(4, 1)))));

  center.Set(4, {kSum, 0, 1, 0});
  StatusResult second = center.CollectAndClear(7);
  EXPECT_THAT(second.values, ElementsAre(Pair(4u, 1)));  // keys of the last period are gone
  EXPECT_THAT(second.buckets, IsEmpty());

  // Id 8's sum is still there after two collections for id 7.
  EXPECT_THAT(center.CollectAndClear(8).values, ElementsAre(Pair(1u, 100)));
  center.SetForId(9, 1, {kSum, 0, 1, 0});
  center.RemoveId(9);
  EXPECT_THAT(center.CollectAndClear(9).values, IsEmpty());
}

TEST(StatusCenterTest, LongBucketListsKeepTheTwentyMostFrequent) {
  StatusCenter center;
  // Value v fed v times, for 25 values: the 20 most frequent are 6 to 25.
  for (int32_t v = 1; v <= 25; ++v) {
    for (int32_t i = 0; i < v; ++i)
      center.Set(kKey, {kDistribution, 0, v, 0});
  }
  StatusBuckets expected;
  // The most frequent bucket comes first.
  for (int32_t v = 25; v >= 6; --v)
    expected.emplace_back(v, v);
  EXPECT_THAT(center.CollectAndClear(0).buckets.at(kKey), ElementsAreArray(expected));
}

TEST(StatusCenterTest, ReportFilesMetricsUnderTheSdkVersion) {
  // The instance is shared by the process, so entries left by other code are cleared out first.
  StatusCenter::GetInstance()->CollectAndClear(0);
  EXPECT_THAT(CollectStatusForReport(0), IsEmpty());

  // The report files this under 17, the low 32 bits; the 3 above them is dropped and opens no
  // group of its own.
  const StatusKey key = (uint64_t{3} << 32) | 17;
  StatusCenter::AddToSum(key, 4);
  StatusCenter::AddToSum(key, 5);
  StatusCenter::SetFlag(18);
  StatusCenter::SetFlag(18);
  StatusCenter::GetInstance()->Set(19, {kMax, 0, 12, 10});
  const std::map<int32_t, StatusReportGroup> report = CollectStatusForReport(0);
  ASSERT_EQ(report.size(), 1u);
  ASSERT_EQ(report.count(GetSdkVersionCode()), 1u);
  const StatusReportGroup& group = report.at(GetSdkVersionCode());
  EXPECT_THAT(group.values, ElementsAre(Pair(17u, 9), Pair(18u, 1)));
  EXPECT_THAT(group.buckets, ElementsAre(Pair(19u, ElementsAre(Pair(20, 1)))));
}

// Samples fed while collections run are each counted in exactly one report.
TEST(StatusCenterTest, ConcurrentFeedingLosesNothing) {
  StatusCenter center;
  constexpr int kThreads = 4;
  constexpr int kSamplesPerThread = 5000;
  std::atomic<bool> done{false};
  // A plain integer is enough: the collector alone adds to it until it is joined, and this thread
  // adds to it afterwards.
  int64_t collected = 0;
  std::thread collector([&] {
    while (!done.load()) {
      const StatusResult result = center.CollectAndClear(5);
      for (const auto& [key, value] : result.values)
        collected += value;
    }
  });
  std::vector<std::thread> feeders;
  for (int t = 0; t < kThreads; ++t) {
    feeders.emplace_back([&center, t] {
      for (int i = 0; i < kSamplesPerThread; ++i) {
        // The two sorts of feeder use different keys because an id's value replaces the global one
        // under the same key, which would lose samples.
        if (t % 2 == 0)
          center.Set(kKey, {kSum, 0, 1, 0});
        else
          center.SetForId(5, kKey + 1, {kSum, 0, 1, 0});
      }
    });
  }
  for (std::thread& feeder : feeders)
    feeder.join();
  done = true;
  collector.join();
  // Picks up what was fed after the collector's last pass; the total must be 4 * 5000 = 20000.
  for (const auto& [key, value] : center.CollectAndClear(5).values)
    collected += value;
  EXPECT_EQ(collected, kThreads * kSamplesPerThread);
}

}  // namespace
}  // namespace mirava
