/*
 * Tests who decides the live environment. SetEnvType carries the type the SDK derives, and
 * SwitchEnvByAPI carries an application's choice; once a switch succeeds, later SetEnvType calls
 * have no effect. The type in force selects the three server tables, which the tests compare as a
 * group instead of naming servers.
 */
#include "mirava_base/environment/impl/live_env_config_impl.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Lets a test construct a config of its own, so a switch made in one test cannot block SetEnvType
// in another.
class FreshLiveEnvConfig : public LiveEnvConfigImpl {
 public:
  FreshLiveEnvConfig() = default;
};

std::vector<std::vector<std::string>> Tables(LiveEnvConfigImpl& config) {
  return {config.GetRemoteConfigTable(), config.GetStreamingServerTable(),
          config.GetWebrtcServerTable()};
}

// Gives the reference tables for a type, taken from a fresh config that no application has
// switched.
std::vector<std::vector<std::string>> TablesOfType(int32_t live_type) {
  FreshLiveEnvConfig config;
  config.SetEnvType(live_type);
  return Tables(config);
}

TEST(LiveEnvConfigImplTest, SetEnvTypeFollowsTheSdkUntilAnApplicationSwitches) {
  FreshLiveEnvConfig config;
  EXPECT_EQ(config.GetEnvType(), kLiveEnvDefault);
  const auto home = Tables(config);
  for (const auto& table : home)
    EXPECT_THAT(table, Not(IsEmpty()));

  config.SetEnvType(kLiveEnvInternational);
  EXPECT_EQ(config.GetEnvType(), kLiveEnvInternational);
  EXPECT_NE(Tables(config), home);
  config.SetEnvType(kLiveEnvTest);
  EXPECT_EQ(config.GetEnvType(), kLiveEnvTest);
  EXPECT_NE(Tables(config), home);
  EXPECT_NE(Tables(config), TablesOfType(kLiveEnvInternational));
  config.SetEnvType(kLiveEnvCustom);
  // The custom live type has no built-in servers, so the three tables are empty, not left over
  // from the type before.
  EXPECT_THAT(Tables(config), ElementsAre(IsEmpty(), IsEmpty(), IsEmpty()));

  // Switching to "default" counts as a choice although it names the initial type: the SetEnvType
  // call after it must change nothing.
  ASSERT_EQ(config.SwitchEnvByAPI("default"), 0);
  EXPECT_EQ(config.GetEnvType(), kLiveEnvDefault);
  EXPECT_EQ(Tables(config), home);
  config.SetEnvType(kLiveEnvInternational);
  EXPECT_EQ(config.GetEnvType(), kLiveEnvDefault);
  EXPECT_EQ(Tables(config), home);
}

TEST(LiveEnvConfigImplTest, SwitchEnvByAPITakesTheLiveTypeOfTheName) {
  struct Case {
    const char* env_config;
    int32_t live_type;
  };
  const Case kCases[] = {
      {"Development", kLiveEnvTest},      {"GDPR", kLiveEnvInternational},
      {"NewGDPR", kLiveEnvInternational}, {"PSTN", kLiveEnvDefault},
      {"IoT", kLiveEnvDefault},           {R"({"plix_env": {}})", kLiveEnvCustom},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env_config);
    FreshLiveEnvConfig config;
    logger_test::HilogLines lines;
    ASSERT_EQ(config.SwitchEnvByAPI(c.env_config), 0);
    EXPECT_EQ(config.GetEnvType(), c.live_type);
    EXPECT_EQ(Tables(config), TablesOfType(c.live_type));
    EXPECT_THAT(lines.TextsWith("SwitchEnvByAPI env_config:"),
                ElementsAre(std::string("SwitchEnvByAPI env_config:") + c.env_config));
  }
}

TEST(LiveEnvConfigImplTest, InvalidTextsAreRefusedAndChangeNothing) {
  FreshLiveEnvConfig config;
  config.SetEnvType(kLiveEnvTest);
  const auto before = Tables(config);
  // The cast gives both list items the type const char*; a bare nullptr beside a string literal
  // would not let the list's type be deduced.
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    logger_test::HilogLines lines;
    EXPECT_EQ(config.SwitchEnvByAPI(text), -1);
    EXPECT_THAT(lines.TextsWith("SwitchEnv failed"),
                ElementsAre("SwitchEnv failed: env_config is null"));
  }
  // These texts are neither an exact name nor a JSON object. "gdpr" fails on case alone.
  for (const char* text : {"gdpr", "[]", "{"}) {
    SCOPED_TRACE(text);
    logger_test::HilogLines lines;
    EXPECT_EQ(config.SwitchEnvByAPI(text), -1);
    EXPECT_THAT(lines.TextsWith("SwitchEnvByAPI failed"),
                ElementsAre("SwitchEnvByAPI failed, env_config is invalid."));
  }
  EXPECT_EQ(config.GetEnvType(), kLiveEnvTest);
  EXPECT_EQ(Tables(config), before);
  // Refused texts were not kept: the SDK's type still applies.
  config.SetEnvType(kLiveEnvInternational);
  EXPECT_EQ(config.GetEnvType(), kLiveEnvInternational);
}

}  // namespace
}  // namespace mirava
