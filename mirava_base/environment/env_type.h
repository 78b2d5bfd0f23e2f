// The environments the SDK can run in, and their names as applications pass
// and the logs print them.
//
// Pure functions; any thread.
#ifndef MIRAVA_BASE_ENVIRONMENT_ENV_TYPE_H_
#define MIRAVA_BASE_ENVIRONMENT_ENV_TYPE_H_

#include <stdint.h>

#include <string>

namespace mirava {

// The environment of the server tables (PlixEnvConfigImpl). The values are
// part of the interface: keep the numbers.
enum PlixEnvType : int32_t {
  kPlixEnvDefault = 0,      // "default": production, domestic hosts
  kPlixEnvDevelopment = 1,  // "Development": test hosts
  kPlixEnvExperience = 2,   // "Experience"
  kPlixEnvPstn = 3,         // "PSTN"
  kPlixEnvDefaultOld = 4,   // "default_old"
  kPlixEnvGdpr = 5,         // "GDPR": international hosts
  kPlixEnvCustom = 6,       // "Custom": tables described by the application's JSON
  kPlixEnvNewGdpr = 7,      // "NewGDPR": international hosts
  kPlixEnvIot = 8,          // "IoT"
};

// Live environment types (LiveEnvConfigImpl, ResourceUrlTable): the values
// that ToLiveEnvType yields.
constexpr int32_t kLiveEnvDefault = 0;
constexpr int32_t kLiveEnvTest = 1;
constexpr int32_t kLiveEnvCustom = 6;
constexpr int32_t kLiveEnvInternational = 7;

// The type named exactly (case-sensitive) |name|; any other text, a JSON
// text included, is kPlixEnvCustom.
PlixEnvType ParseEnvType(const std::string& name);

// The name of |type|; values outside 0..8 are "Custom".
const char* EnvTypeName(int32_t type);

// The live environment type of a PlixEnvType: Development gives the test
// type, GDPR and NewGDPR the international one, Custom the custom one, and
// every other value the default one.
int32_t ToLiveEnvType(int32_t type);

}  // namespace mirava

#endif  // MIRAVA_BASE_ENVIRONMENT_ENV_TYPE_H_
