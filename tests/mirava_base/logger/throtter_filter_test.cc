#include "mirava_base/logger/throtter_filter.h"

#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "mirava_base/logger/value_range_changed_filter.h"

namespace mirava {
namespace {

TEST(ThrotterFilterTest, PassesOncePerInterval) {
  const ThrotterFilterDescription description(50);
  auto filter = description.CreateFilter();
  EXPECT_FALSE(filter->ShouldLog());  // nothing seen yet
  filter->Update(&description);
  EXPECT_TRUE(filter->ShouldLog());
  filter->Update(&description);
  EXPECT_FALSE(filter->ShouldLog());

  // Later descriptions only count; their interval is not taken over.
  const ThrotterFilterDescription longer(60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  filter->Update(&longer);
  EXPECT_TRUE(filter->ShouldLog());

  // A description of another kind leaves the decision as it was.
  const ValueRangeChangedFilterDescription<uint64_t> value(1);
  filter->Update(&value);
  filter->Update(nullptr);
  EXPECT_TRUE(filter->ShouldLog());
}

}  // namespace
}  // namespace mirava
