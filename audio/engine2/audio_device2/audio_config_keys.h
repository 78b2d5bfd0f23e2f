// The audio engine's configuration keys (read through the config centre) and
// the typed reads the engine uses on them.
//
// Keys are addressed by index into three immutable tables built on first use
// (thread-safe). Some keys are present in the tables but read by no part of
// this system; they stay so that the indices keep their meaning.
//
// Threads: every function may be called from any thread. Errors: a missing
// key gives the reader's default (or an empty optional).
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_CONFIG_KEYS_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_CONFIG_KEYS_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>
#include <string>

namespace mirava {

// Indices into GetAudioCommonConfigKeys(). Comments give the reader's type
// and default; "not read" keys have no reader in this system.
enum AudioCommonConfigKey : size_t {
  kForceSampleRateKey = 0,                // not read
  kForceChannelsKey = 1,                  // not read
  kForceBitrateKbpsKey = 2,               // not read
  kForceSystemVolumeTypeKey = 3,          // int, 0
  kForceSetAecLevelKey = 4,               // optional int
  kForceSetAnsLevelKey = 5,               // optional int
  kForceSetAgcLevelKey = 6,               // optional int
  kAnalogAgcDisabledKey = 7,              // not read
  kAiModuleEnabledKey = 8,                // bool, false
  kEnableAiEcModuleKey = 9,               // bool, false
  kAiEcModelTypeKey = 10,                 // int, 4
  kRestartUnhealthyDeviceKey = 11,        // int, 1: bit 0 restart, bit 1 power saving
  kMaxStreamsToPlayKey = 12,              // not read
  kDspRefSignalCacheStrategyKey = 13,     // not read
  kBgmPublishDelayMsKey = 14,             // not read
  kHowlingProcessTypeKey = 15,            // not read
  kAgcVersionKey = 16,                    // int, 2
  kBandwidthSavingModeKey = 17,           // not read
  kSendEosAfterMutedKey = 18,             // not read
  kVadNonVoiceDurationForEosKey = 19,     // not read
  kSendEosInDtxKey = 20,                  // not read
  kAdaptiveBitrateByMusicKey = 21,        // int, 0
  kForceVoipWithBluetoothKey = 22,        // optional bool
  kForceMediaWithWiredHeadsetKey = 23,    // bool, false
  kAnsVersionKey = 24,                    // int, 2
  kVolumeAdjusterStrategyKey = 25,        // int, 0
  kDisableStereoCaptureKey = 26,          // not read
  kDisableMicSnrSelectionKey = 27,        // not read
  kDisableStereo3aProcessingKey = 28,     // int, 5
  kIoBufferDurationFactorKey = 29,        // not read
  kAbnormalHealthThresholdKey = 30,       // not read
  kDisableCustom3aLevelKey = 31,          // not read
  kDisableAudioDeviceV3Key = 32,          // not read
  kAinsStyleKey = 33,                     // int, 0 (AinsStyle)
  kSmart3aStrategyFlagKey = 34,           // int, 0
  kMusicDetectIntervalKey = 35,           // not read
  kDspVersionKey = 36,                    // int, 2
  kAinsNearFieldThresholdKey = 37,        // int, 50 (percent, capped at 100)
  kEarMonitoringIncludeEffectsKey = 38,   // int, 0
  kMicPermissionOnDemandKey = 39,         // bool, false
  kDisable3aForSoundCardKey = 40,         // bool, false
  kDspFeedPatchStrategyKey = 41,          // int, 6
  kAecBeginningMuteConfigKey = 42,        // int, 0
  kBgmMemoryCacheSecondsKey = 43,         // int, 31
  kPlayerResidentModeKey = 44,            // not read
  kTimestampCorrectionThresholdKey = 45,  // int, 100 (ms)
  kReverbEffectVersionKey = 46,           // not read
  kBgmVolumeEqualizeModeKey = 47,         // int, 3: bit 0 enables equalisation
  kZelDelayEstimateModeKey = 48,          // int, 0
  kLoopbackRecordStrategyKey = 49,        // not read
  kAdaptiveAnsModeKey = 50,               // int, 0
  kDisableReadPlayoutAsyncKey = 51,       // bool, false
  kAudioCommonConfigKeyCount = 52,
};

// Indices into GetAudioDesktopConfigKeys(); only kDisableHdmiAudioDeviceKey
// (bool, false) is read here.
enum AudioDesktopConfigKey : size_t {
  kWindowsEnableBlacklistKey = 0,
  kDesktopMicrophoneSwitchStrategyKey = 1,
  kDesktopSpeakerSwitchStrategyKey = 2,
  kWindowsHardware3aEnabledKey = 3,
  kDisableHdmiAudioDeviceKey = 4,
  kWindowsSoundcardWhiteListKey = 5,
  kWindowsAudioClientCategoryKey = 6,
  kWindowsBluetoothQueryTimeoutKey = 7,
  kAudioDesktopConfigKeyCount = 8,
};

// Indices into GetAudioOhosConfigKeys().
enum AudioOhosConfigKey : size_t {
  kOhosInterruptionRecoveryStrategyKey = 0,  // int, 1
  kOhosHardwareEarMonitoringKey = 1,         // not read
  kOhosMediaStreamUsageKey = 2,              // int, 10; see GetOhosMediaStreamUsage
  kOhosPerformanceModeKey = 3,               // optional int
  kAudioOhosConfigKeyCount = 4,
};

const std::array<std::string, kAudioCommonConfigKeyCount>& GetAudioCommonConfigKeys();
const std::array<std::string, kAudioDesktopConfigKeyCount>& GetAudioDesktopConfigKeys();
const std::array<std::string, kAudioOhosConfigKeyCount>& GetAudioOhosConfigKeys();

// Typed reads through ConfigCenter::GetInstance(). Booleans are integers
// where non-zero is true.
int32_t GetConfigInt(const std::string& key, int32_t default_value);
bool GetConfigBool(const std::string& key, bool default_value);
std::optional<int32_t> GetConfigOptionalInt(const std::string& key);
std::optional<bool> GetConfigOptionalBool(const std::string& key);

// Per-key reads with their defaults.
int32_t GetSmart3aStrategyFlag();         // common 34, default 0
int32_t GetDspVersion();                  // common 36, default 2
int32_t GetBgmVolumeEqualizeMode();       // common 47, default 3
int32_t GetAdaptiveBitrateByMusicFlag();  // common 21, default 0
// OHOS 2: the stream usage of the media player; only 1, 10 and 11 are
// accepted, anything else gives 10.
int32_t GetOhosMediaStreamUsage();

// The forced DSP levels that the DSP configuration accepts; others are
// ignored and the DSP keeps its own.
bool IsValidForcedAecLevel(int32_t level);  // 0, 40, 60, 80, 100, 120
bool IsValidForcedAnsLevel(int32_t level);  // 0, 10, 20, 40, 60, 80, 100, 120
bool IsValidForcedAgcLevel(int32_t level);  // 0, 100, 120

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_CONFIG_KEYS_H_
