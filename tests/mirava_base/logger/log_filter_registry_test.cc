#include "mirava_base/logger/log_filter_registry.h"

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "mirava_base/logger/throtter_filter.h"
#include "mirava_base/logger/value_range_changed_filter.h"

namespace mirava {
namespace {

std::shared_ptr<LogFilterDescription> Integer(uint64_t value) {
  return std::make_shared<ValueRangeChangedFilterDescription<uint64_t>>(value);
}

std::shared_ptr<LogFilterDescription> Throttle(int32_t interval_ms) {
  return std::make_shared<ThrotterFilterDescription>(interval_ms);
}

// Each test uses its own module texts, since the registry lives for the
// whole program.
class LogFilterRegistryTest : public ::testing::Test {
 protected:
  bool Emit(const std::string& key, const LogFilterDescriptions& descriptions) {
    return registry_->UpdateFiltersAndShouldEmit(key, module_, descriptions);
  }

  LogFilterRegistry* const registry_ = LogFilterRegistry::GetInstance();
  const std::string module_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(LogFilterRegistryTest, SiteWithoutDescriptionsAlwaysEmits) {
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(Emit("plain", {}));
  EXPECT_TRUE(registry_->ShouldEmit("never seen", module_));
}

TEST_F(LogFilterRegistryTest, EmitsWhenAnyNumberChanged) {
  struct Step {
    uint64_t first;
    uint64_t second;
    bool expected;
  };
  const Step kSteps[] = {
      {1, 1, true}, {1, 1, false}, {2, 1, true}, {2, 1, false}, {2, 3, true}, {4, 4, true},
  };
  for (const Step& step : kSteps) {
    EXPECT_EQ(Emit("two numbers", {Integer(step.first), Integer(step.second)}), step.expected)
        << step.first << " " << step.second;
  }
}

TEST_F(LogFilterRegistryTest, SeparateStepsMatchTheCombinedOne) {
  registry_->UpdateFilters("site", module_, {Integer(7)});
  EXPECT_TRUE(registry_->ShouldEmit("site", module_));
  registry_->UpdateFilters("site", module_, {Integer(7)});
  EXPECT_FALSE(registry_->ShouldEmit("site", module_));
  EXPECT_FALSE(registry_->ShouldEmit("site", module_));  // asking changes nothing
  // Same key, other module: another site.
  EXPECT_TRUE(registry_->UpdateFiltersAndShouldEmit("site", module_ + "2", {Integer(7)}));
}

TEST_F(LogFilterRegistryTest, ANewNumberOfDescriptionsRebuildsTheFilters) {
  EXPECT_TRUE(Emit("site", {Throttle(60000)}));
  EXPECT_FALSE(Emit("site", {Throttle(60000)}));
  // The same site with a value instead of a throttle: one description, so
  // the throttle filter is kept and ignores the value.
  EXPECT_FALSE(Emit("site", {Integer(1)}));
  // Two descriptions: rebuilt, and a fresh filter passes.
  EXPECT_TRUE(Emit("site", {Throttle(60000), Integer(1)}));
  EXPECT_EQ(registry_->GetFilterSet("site", module_)->size(), 2u);
  EXPECT_FALSE(Emit("site", {Throttle(60000), Integer(1)}));
}

TEST_F(LogFilterRegistryTest, EvictedSitesStartAfresh) {
  const size_t sites = LogFilterRegistry::kMaxSitesPerModule;
  for (size_t i = 0; i < sites; ++i)
    ASSERT_TRUE(Emit("site" + std::to_string(i), {Integer(5)}));
  // Touch site0 so that site1 is the least recently used.
  ASSERT_FALSE(Emit("site0", {Integer(5)}));
  ASSERT_TRUE(Emit("one more", {Integer(5)}));
  EXPECT_FALSE(Emit("site0", {Integer(5)}));
  EXPECT_FALSE(Emit("site2", {Integer(5)}));
  EXPECT_TRUE(Emit("site1", {Integer(5)}));  // evicted: its state is gone
}

TEST_F(LogFilterRegistryTest, EvictedModulesStartAfresh) {
  const std::string first = module_ + "#0";
  ASSERT_TRUE(registry_->UpdateFiltersAndShouldEmit("site", first, {Integer(5)}));
  for (size_t i = 1; i <= LogFilterRegistry::kMaxModules; ++i)
    registry_->GetFilterSet("site", module_ + "#" + std::to_string(i));
  EXPECT_TRUE(registry_->UpdateFiltersAndShouldEmit("site", first, {Integer(5)}));
}

TEST_F(LogFilterRegistryTest, ConcurrentMessagesOfOneSite) {
  // Every message carries a value no other message has, so each one is a
  // change and must be emitted, however the threads interleave.
  constexpr int kThreads = 4;
  constexpr int kMessages = 500;
  std::atomic<int> emitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &emitted] {
      for (int i = 0; i < kMessages; ++i) {
        if (Emit("shared", {Integer(static_cast<uint64_t>(t * kMessages + i))}))
          ++emitted;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(emitted.load(), kThreads * kMessages);
}

}  // namespace
}  // namespace mirava
