// The plain value types that the device layer, the I/O service, the
// background-music service and the DSP bridge exchange, the engine's
// enumerations, and their text forms for logs.
//
// Every ...ToString function returns a new string; an unknown value never
// fails but prints its type's fallback text. The enumerations are carried as
// int32 in records and events, so the printers take int32; overloads take
// the enumeration itself.
//
// Threads: plain values; any thread. Errors: none.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_TYPES_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_TYPES_H_

#include <stdint.h>

#include <string>

#include "audio/engine2/audio_device2/audio_frame.h"

namespace mirava {

// AI noise-suppression styles.
enum class AinsStyle : int32_t {
  kNull = 0,
  kSuperNoiseReduction = 1,
  kVoiceProtection = 2,
  kMusicProtection = 3,
  kFarFieldReduction = 4,
  kAsrFriendly = 5,
  kMeeting = 6,
};

enum class MusicDetectResult : int32_t {
  kUndetermined = 0,
  kMusic = 1,
  kOther = 2,
};

enum class PlayRoute : int32_t {
  kUnknown = -1,
  kSpeakerPhone = 0,
  kEarPhone = 1,
  kWiredHeadset = 2,
  kBluetoothHeadset = 3,
  kSoundCard = 4,
};

enum class AudioDeviceType : int32_t {
  kUnknown = 0,
  kLabBuiltIn = 1,
  k3Point5mm = 2,
  kBluetoothHfp = 3,
  kBluetoothA2dp = 4,
  kCameraBuiltInMic = 5,
  kUsb = 6,
  kSoundcard = 7,
  kVirtual = 8,
  kHdmi = 9,
  kDisplayPort = 10,
  // Audio the application feeds or takes itself: no watchdog, no statistics.
  kCustomIo = 11,
  kOther = 12,
};

enum class AudioApiType : int32_t {
  kUnspecified = -1,
  kAndroidJava = 0,
  kOpenSLES = 1,
  kAAudio = 2,
};

enum class AudioSourceType : int32_t {
  kRecorder = 0,
  kLoopbackRecorder = 1,
  kPlayer = 2,
  kAppRecorder = 3,
};

enum class SystemVolumeType : int32_t {
  kInvalid = -1,
  kAuto = 0,
  kMedia = 1,
  kVoip = 2,
  // Voice-communication volume only while capturing.
  kVoipWhenCapture = 99,
  // Voice-communication volume while playing and capturing together.
  kVoipWhenPlayAndCapture = 100,
};

enum class AudioQuality : int32_t {
  kUnknown = 0,
  kSpeech = 1,
  kDefault = 2,
  kMusic = 3,
};

enum class AudioStreamDirection : int32_t {
  kOutput = 0,  // speaker
  kInput = 1,   // microphone
};

enum class ActiveChannel : int32_t {
  kDefault = 0,
  kLeft = 1,
  kRight = 2,
  kMix = 3,
};

enum class CacheCleanMode : int32_t {
  kCleanByLRU = 0,
  kNonClean = 1,
};

// Results of background-music operations that this layer names; the service
// uses further negative codes of its own, which print as empty text.
enum class BgmErrorCode : int32_t {
  kOK = 0,
  kOpenFailed = -4001,
  kDecodeFailed = -4002,
  kNumberOverLimit = -4003,
  kPreloadUnderWrongState = -4004,
};

std::string AinsStyleToString(int32_t style);
std::string MusicDetectResultToString(int32_t result);
std::string PlayRouteToString(int32_t route);
std::string AudioDeviceTypeToString(int32_t type);
std::string AudioApiTypeToString(int32_t type);
std::string AudioSourceTypeToString(int32_t type);
std::string SystemVolumeTypeToString(int32_t type);
std::string AudioQualityToString(int32_t quality);
std::string AudioStreamDirectionToString(int32_t direction);
std::string ActiveChannelToString(int32_t channel);
std::string CacheCleanModeToString(int32_t mode);
std::string BgmErrorCodeToString(int32_t code);

inline std::string AinsStyleToString(AinsStyle v) {
  return AinsStyleToString(static_cast<int32_t>(v));
}
inline std::string MusicDetectResultToString(MusicDetectResult v) {
  return MusicDetectResultToString(static_cast<int32_t>(v));
}
inline std::string PlayRouteToString(PlayRoute v) {
  return PlayRouteToString(static_cast<int32_t>(v));
}
inline std::string AudioDeviceTypeToString(AudioDeviceType v) {
  return AudioDeviceTypeToString(static_cast<int32_t>(v));
}
inline std::string AudioApiTypeToString(AudioApiType v) {
  return AudioApiTypeToString(static_cast<int32_t>(v));
}
inline std::string AudioSourceTypeToString(AudioSourceType v) {
  return AudioSourceTypeToString(static_cast<int32_t>(v));
}
inline std::string SystemVolumeTypeToString(SystemVolumeType v) {
  return SystemVolumeTypeToString(static_cast<int32_t>(v));
}
inline std::string AudioQualityToString(AudioQuality v) {
  return AudioQualityToString(static_cast<int32_t>(v));
}
inline std::string AudioStreamDirectionToString(AudioStreamDirection v) {
  return AudioStreamDirectionToString(static_cast<int32_t>(v));
}
inline std::string ActiveChannelToString(ActiveChannel v) {
  return ActiveChannelToString(static_cast<int32_t>(v));
}
inline std::string CacheCleanModeToString(CacheCleanMode v) {
  return CacheCleanModeToString(static_cast<int32_t>(v));
}
inline std::string BgmErrorCodeToString(BgmErrorCode v) {
  return BgmErrorCodeToString(static_cast<int32_t>(v));
}

// kWiredHeadset, kBluetoothHeadset and kSoundCard.
bool IsHeadsetOrSoundCardRoute(int32_t route);
bool IsBluetoothHeadsetRoute(int32_t route);

// The device and route state handed to the DSP filter. Copied bytewise.
struct AudioDeviceStatus {
  static constexpr size_t kDeviceIdSize = 200;

  bool is_playing = false;
  bool is_capturing = false;
  char capture_device_id[kDeviceIdSize] = {};  // NUL-terminated
  int32_t capture_device_type = static_cast<int32_t>(AudioDeviceType::kUnknown);
  int32_t playout_device_type = static_cast<int32_t>(AudioDeviceType::kUnknown);
  bool is_VOIP_mode = false;
  bool is_chorus_mode_enabled = false;
  bool is_bgm_playing = false;
  int32_t music_detect_result = static_cast<int32_t>(MusicDetectResult::kUndetermined);
  int32_t current_ains_style = static_cast<int32_t>(AinsStyle::kNull);
  int32_t play_route = static_cast<int32_t>(PlayRoute::kUnknown);
  int32_t capture_api_type = static_cast<int32_t>(AudioApiType::kUnspecified);
  int32_t playout_api_type = static_cast<int32_t>(AudioApiType::kUnspecified);

  // Every field equal; the device id compared as text up to its NUL.
  bool operator==(const AudioDeviceStatus& other) const;
  bool operator!=(const AudioDeviceStatus& other) const { return !(*this == other); }
};

std::string AudioDeviceStatusToString(const AudioDeviceStatus& status);

// One device, as device events describe it.
struct AudioDeviceInfo {
  std::string id;
  std::string name;
  int32_t direction = static_cast<int32_t>(AudioStreamDirection::kOutput);
  int32_t device_type = static_cast<int32_t>(AudioDeviceType::kUnknown);
  int32_t route = static_cast<int32_t>(PlayRoute::kUnknown);
  bool is_default = false;  // the system default of its direction
};

// The stream parameters of one side of the device layer.
struct AudioDeviceParams {
  // Every builder of parameters sets the source type.
  int32_t source_type = static_cast<int32_t>(AudioSourceType::kRecorder);
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t codec_type = kAudioCodecPcm;
  AudioDeviceInfo device;
  int32_t volume_type = static_cast<int32_t>(SystemVolumeType::kInvalid);
  int32_t api_type = static_cast<int32_t>(AudioApiType::kUnspecified);
};

// "<source>,VolumeType:<volume type>,SampleRate:<rate>,Channels:<channels>".
std::string AudioDeviceParamsToString(const AudioDeviceParams& params);

// The error payload of device events.
struct AudioDeviceError {
  AudioDeviceError() = default;
  // message "AudioDevice:" + |text|, no detail.
  explicit AudioDeviceError(const std::string& text);
  AudioDeviceError(const std::string& text, const std::string& detail);

  std::string message;
  std::string detail;
};

// The message, followed directly by the detail when there is one.
std::string AudioDeviceErrorToString(const AudioDeviceError& error);

// The result of a failed platform audio call.
struct AudioSystemError {
  AudioSystemError() = default;
  AudioSystemError(int64_t code, const std::string& text) : code(code), text(text) {}

  // Empty for code 0; else "<text> with system error:<code>. ".
  std::string ToString() const;

  int64_t code = 0;
  std::string text;
};

// The options of one background-music playback.
struct BgmPlayParams {
  std::string path;  // a local file path or a web address
  int32_t loop_count = 0;
  int32_t cache_clean_mode = static_cast<int32_t>(CacheCleanMode::kCleanByLRU);
  int32_t reserved_int = 5000;  // not printed; read by nobody here
  int64_t start_time_ms = 0;
  int64_t end_time_ms = 0;
  bool enable_seek_precisely = false;
  bool publish = true;
  // Not printed; takes part in the preload equality of the source.
  bool reserved_flag = true;
  int64_t reserved_int64 = 0;  // not printed; read by nobody here
};

std::string BgmPlayParamsToString(const BgmPlayParams& params);

// Background-music play statistics, copied by value into listener calls.
struct BgmProgress {
  int32_t load_time_ms = 0;
  double total_kb = 0.0;
  double rate_kb_per_second = 0.0;
  int64_t requested_ms = 0;
  int64_t block_duration_ms = 0;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_TYPES_H_
