// The engine configuration key list: a process-wide table of the engine's
// remote-configuration keys by position, shared by the components that read
// them (the model version monitor reads entries 27 to 34, the voiceprint
// filter entries 50 and 51).
//
//   const std::string& key = GetEngineConfigKeys()[kEngineKeyVoiceprintWindowSize];
//
// Threads: any; the list is built once on first use and never changes.
// Entries that no component of this system reads are empty strings.
#ifndef MIRAVA_BASE_CONFIG_CENTER_ENGINE_CONFIG_KEYS_H_
#define MIRAVA_BASE_CONFIG_CENTER_ENGINE_CONFIG_KEYS_H_

#include <stddef.h>

#include <array>
#include <string>

namespace mirava {

constexpr size_t kEngineConfigKeyCount = 54;

// Positions of the entries that are read.
enum EngineConfigKeyIndex : size_t {
  kEngineKeyAiNsBetaVersion = 27,
  kEngineKeyAiEc60mBetaVersion = 28,
  kEngineKeyAiEc95mBetaVersion = 29,
  kEngineKeyAiSuperNsBetaVersion = 30,
  kEngineKeyAiVoiceProtectionBetaVersion = 31,
  kEngineKeyAiEc95mMdfBetaVersion = 32,
  kEngineKeyAiDredBetaVersion = 33,
  kEngineKeyAiUplinkBicubicBetaVersion = 34,
  kEngineKeyVoiceprintWindowSize = 50,
  kEngineKeyVoiceprintTargetThreshold = 51,
};

const std::array<std::string, kEngineConfigKeyCount>& GetEngineConfigKeys();

}  // namespace mirava

#endif  // MIRAVA_BASE_CONFIG_CENTER_ENGINE_CONFIG_KEYS_H_
