/*
 * Pins the fixed mapping between environment names, PlixEnvType values and live types. Exact names
 * convert in both directions; other text parses as custom, and a number outside the table prints
 * as custom but maps to the default live type.
 */
#include "mirava_base/environment/env_type.h"

#include <string>

#include "gtest/gtest.h"

namespace mirava {
namespace {

TEST(EnvTypeTest, EveryNameParsesToItsTypeAndPrintsBack) {
  struct Case {
    const char* name;
    PlixEnvType type;
    int32_t live_type;
  };
  const Case kCases[] = {
      {"default", kPlixEnvDefault, kLiveEnvDefault},
      {"Development", kPlixEnvDevelopment, kLiveEnvTest},
      {"Experience", kPlixEnvExperience, kLiveEnvDefault},
      {"PSTN", kPlixEnvPstn, kLiveEnvDefault},
      {"default_old", kPlixEnvDefaultOld, kLiveEnvDefault},
      {"GDPR", kPlixEnvGdpr, kLiveEnvInternational},
      {"Custom", kPlixEnvCustom, kLiveEnvCustom},
      {"NewGDPR", kPlixEnvNewGdpr, kLiveEnvInternational},
      {"IoT", kPlixEnvIot, kLiveEnvDefault},
  };
  // Counts along with the rows, so the table must stay in enum order: "default" is 0 and "IoT" is
  // 8. Renumbering the enum fails here.
  int32_t expected_value = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.type, expected_value++);
    EXPECT_EQ(ParseEnvType(c.name), c.type);
    EXPECT_STREQ(EnvTypeName(c.type), c.name);
    EXPECT_EQ(ToLiveEnvType(c.type), c.live_type);
  }
}

TEST(EnvTypeTest, AnythingButAnExactNameIsCustom) {
  const char* const kTexts[] = {
      "gdpr", "Default",    "DEVELOPMENT",         " GDPR", "GDPR ", "iot",
      "",     "production", R"({"plix_env": {}})",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseEnvType(text), kPlixEnvCustom);
  }
}

TEST(EnvTypeTest, ValuesOutsideTheTablePrintAsCustomAndLiveAsDefault) {
  // 9 is the first value past the table, so it catches a bounds check that is off by one; -1
  // catches a missing lower bound.
  for (int32_t value : {9, 100, -1}) {
    SCOPED_TRACE(value);
    EXPECT_STREQ(EnvTypeName(value), "Custom");
    EXPECT_EQ(ToLiveEnvType(value), kLiveEnvDefault);
  }
}

}  // namespace
}  // namespace mirava
