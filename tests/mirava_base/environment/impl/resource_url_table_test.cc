/*
 * Checks the URL lists that the shared ResourceUrlTable hands out by live type. The default and
 * international types each give a full set of https URLs that differ at every index. The custom
 * type gives as many entries, all empty, and the other live types tried fall back to the default
 * set.
 */
#include "mirava_base/environment/impl/resource_url_table.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mirava_base/environment/env_type.h"

namespace mirava {
namespace {

using ::testing::Each;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

TEST(ResourceUrlTableTest, TwelveUrlsPerLiveType) {
  const ResourceUrlTable* table = ResourceUrlTable::GetInstance();
  const std::vector<std::string> home = table->GetResourceUrls(kLiveEnvDefault);
  const std::vector<std::string> intl = table->GetResourceUrls(kLiveEnvInternational);
  // Both sizes are asserted before anything is indexed, because a shorter list would make the
  // lookups below read past its end.
  ASSERT_THAT(home, SizeIs(kResourceUrlCount));
  ASSERT_THAT(intl, SizeIs(kResourceUrlCount));
  EXPECT_THAT(home, Each(StartsWith("https://")));
  EXPECT_THAT(intl, Each(StartsWith("https://")));
  EXPECT_THAT(home[kResourceModels], EndsWith("/sdkres/models/"));
  EXPECT_THAT(intl[kResourceModels], EndsWith("/sdkres/models/"));
  for (int32_t index = 0; index < kResourceUrlCount; ++index)
    EXPECT_NE(home[index], intl[index]) << index;

  EXPECT_THAT(table->GetResourceUrls(kLiveEnvCustom),
              testing::AllOf(SizeIs(kResourceUrlCount), Each(IsEmpty())));
  // Every other live type gets the domestic set.
  for (int32_t live_type : {kLiveEnvTest, 2, 5, 8, -1})
    EXPECT_EQ(table->GetResourceUrls(live_type), home) << live_type;
}

}  // namespace
}  // namespace mirava
