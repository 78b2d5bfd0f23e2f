#include "mirava_base/logger/value_range_changed_filter.h"

#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mirava_base/logger/throtter_filter.h"

namespace mirava {
namespace {

using IntegerDescription = ValueRangeChangedFilterDescription<uint64_t>;
using FloatingDescription = ValueRangeChangedFilterDescription<double>;

constexpr uint64_t k2To24 = uint64_t{1} << 24;
constexpr uint64_t k2To40 = uint64_t{1} << 40;
constexpr uint64_t kMax = UINT64_MAX;

// Feeds |values| to one filter and answers which ones passed, as a string of
// 'x' (passed) and '.' (held back).
template <typename T>
std::string Passes(const std::vector<T>& values,
                   const std::set<T>& boundaries,
                   typename ValueRangeChangedFilterDescription<T>::Margin absolute,
                   float relative) {
  std::shared_ptr<LogFilter> filter;
  std::string passes;
  for (T value : values) {
    ValueRangeChangedFilterDescription<T> description(value, boundaries, absolute, relative);
    if (!filter)
      filter = description.CreateFilter();
    filter->Update(&description);
    passes += filter->ShouldLog() ? 'x' : '.';
  }
  return passes;
}

TEST(ValueRangeChangedFilterTest, IntegerValues) {
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    std::set<uint64_t> boundaries;
    int64_t absolute_margin;
    float relative_margin;
    const char* expected;
  };
  const Case kCases[] = {
      {"changes", {5, 5, 6, 6, 5}, {}, 0, 0.0f, "x.x.x"},
      {"sign-extended -1 and 0", {kMax, kMax, 0}, {}, 0, 0.0f, "x.x"},
      {"buckets", {5, 8, 12, 15, 25}, {10, 20}, 0, 0.0f, "x.x.x"},
      {"a value on a boundary belongs below it", {10, 11, 10, 9}, {10, 20}, 0, 0.0f, "xxx."},
      {"absolute margin", {90, 105, 111}, {100}, 10, 0.0f, "x.x"},
      {"absolute margin on the way down", {111, 95, 90, 89}, {100}, 10, 0.0f, "x.x."},
      {"relative margin", {90, 109, 110, 111}, {100}, 0, 0.1f, "x..x"},
      // Limits in single precision: 2^24 + 1 has no float form and becomes
      // 2^24.
      {"float lower limit above 2^24", {k2To40, k2To24 + 1}, {k2To24 + 1, k2To40}, 0, 0.0f, "x."},
      {"float upper limit above 2^24",
       {k2To24, k2To24 + 1, k2To24 + 2},
       {k2To24, k2To40},
       1,
       0.0f,
       "xx."},
      {"float relative limit",
       {k2To40, k2To40 + 1 + k2To40 / 2, k2To40 + 2 + k2To40 / 2},
       {k2To40 + 1},
       0,
       0.5f,
       "xx."},
      // Limits without an unsigned value: a lower one below 0 holds nothing,
      // an upper one of 2^64 or more is never passed.
      {"lower limit below 0", {50, 5, 0}, {10, 100}, 20, 0.0f, "x.."},
      {"relative margin above 1", {50, 1, 0}, {10, 100}, 0, 2.0f, "x.."},
      {"huge margins", {1, kMax, 1}, {kMax - 1}, INT64_MAX, 1e30f, "x.."},
      // kMax - 1 rounds to 2^64: kMax stays below it.
      {"top of the range", {kMax - 1, kMax, kMax - 1}, {kMax - 1}, 0, 0.0f, "x.."},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Passes<uint64_t>(c.values, c.boundaries, c.absolute_margin, c.relative_margin),
              c.expected)
        << c.name;
  }
}

TEST(ValueRangeChangedFilterTest, FloatingValues) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::set<double> boundaries;
    double absolute_margin;
    float relative_margin;
    const char* expected;
  };
  const Case kCases[] = {
      {"changes", {0.5, 0.5, 0.75, 0.75}, {}, 0, 0.0f, "x.x."},
      {"changes below 1e-9 count as none", {1.0, 1.0 + 5e-10, 1.0 + 2e-9}, {}, 0, 0.0f, "x.x"},
      {"buckets", {0.5, 1.5, 1.7, 3.0}, {1.0, 2.0}, 0, 0.0f, "xx.x"},
      // Buckets are looked up 1e-9 low, so a value a hair above a boundary
      // still belongs to it.
      {"tolerance at a boundary", {0.5, 1.0 + 5e-10, 1.1}, {1.0, 2.0}, 0, 0.0f, "x.x"},
      {"absolute margin", {0.9, 1.05, 1.2}, {1.0}, 0.1, 0.0f, "x.x"},
      {"relative margin", {90.0, 109.0, 111.0}, {100.0}, 0, 0.1f, "x.x"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Passes<double>(c.values, c.boundaries, c.absolute_margin, c.relative_margin),
              c.expected)
        << c.name;
  }
}

TEST(ValueRangeChangedFilterTest, ANewNumberOfBoundariesStartsAfresh) {
  auto filter = IntegerDescription(0).CreateFilter();
  const IntegerDescription first(5, {10});
  const IntegerDescription same_count_other_boundaries(5, {1});
  const IntegerDescription more_boundaries(5, {1, 10});
  filter->Update(&first);
  EXPECT_TRUE(filter->ShouldLog());
  // Only the number of boundaries is compared: the old {10} stays in use.
  filter->Update(&same_count_other_boundaries);
  EXPECT_FALSE(filter->ShouldLog());
  filter->Update(&more_boundaries);
  EXPECT_TRUE(filter->ShouldLog());
}

TEST(ValueRangeChangedFilterTest, DescriptionsOfOtherKindsAreIgnored) {
  auto integer_filter = IntegerDescription(0).CreateFilter();
  auto floating_filter = FloatingDescription(0).CreateFilter();
  const IntegerDescription integer_five(5);
  const FloatingDescription floating_five(5.0);
  const FloatingDescription floating_six(6.0);
  const ThrotterFilterDescription throttle(1000);

  integer_filter->Update(&integer_five);
  integer_filter->Update(&integer_five);
  ASSERT_FALSE(integer_filter->ShouldLog());
  // Same name, other numeric kind: it must not be read as an integer.
  for (const LogFilterDescription* other :
       std::vector<const LogFilterDescription*>{&floating_six, &throttle, nullptr}) {
    integer_filter->Update(other);
    EXPECT_FALSE(integer_filter->ShouldLog());
  }

  floating_filter->Update(&floating_five);
  ASSERT_TRUE(floating_filter->ShouldLog());
  floating_filter->Update(&integer_five);
  EXPECT_TRUE(floating_filter->ShouldLog());  // the previous decision stands
  floating_filter->Update(&floating_five);
  EXPECT_FALSE(floating_filter->ShouldLog());
}

}  // namespace
}  // namespace mirava
