/*
 * Converts environment types to and from their names through one table, and folds them onto the
 * smaller set of live types.
 */
#include "mirava_base/environment/env_type.h"

namespace mirava {

namespace {

// Indexed by PlixEnvType.
constexpr const char* kEnvTypeNames[] = {
    "default", "Development", "Experience", "PSTN", "default_old",
    "GDPR",    "Custom",      "NewGDPR",    "IoT",
};
constexpr int32_t kEnvTypeCount = sizeof(kEnvTypeNames) / sizeof(kEnvTypeNames[0]);

}  // namespace

PlixEnvType ParseEnvType(const std::string& name) {
  for (int32_t type = 0; type < kEnvTypeCount; ++type) {
    // The table position is the enum value: "GDPR" matches at 5, which is kPlixEnvGdpr.
    if (name == kEnvTypeNames[type])
      return static_cast<PlixEnvType>(type);
  }
  return kPlixEnvCustom;
}

const char* EnvTypeName(int32_t type) {
  if (type < 0 || type >= kEnvTypeCount)
    return kEnvTypeNames[kPlixEnvCustom];
  return kEnvTypeNames[type];
}

int32_t ToLiveEnvType(int32_t type) {
  switch (type) {
    case kPlixEnvDevelopment:
      return kLiveEnvTest;
    case kPlixEnvGdpr:
    case kPlixEnvNewGdpr:
      return kLiveEnvInternational;
    case kPlixEnvCustom:
      return kLiveEnvCustom;
    // default, Experience, PSTN, default_old and IoT end here, as do numbers outside the enum.
    default:
      return kLiveEnvDefault;
  }
}

}  // namespace mirava
