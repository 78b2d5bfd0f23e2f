/*
 * Turns the device layer's enumerations and records into text for logs, and supplies the route
 * tests and the equality of the device status. Most enumeration printers pass a value, the number
 * of their table's first entry and a fallback to one lookup template, so each table must stay in
 * the numeric order of its enumeration. The record printers build on those printers and on the 0/1
 * form of flags. Nothing here keeps mutable state: the tables are constant and each result is a
 * new string, so calls need no order or lock.
 */
#include "audio/engine2/audio_device2/audio_device_types.h"

#include <stdio.h>
#include <string.h>

namespace mirava {
namespace {

// The name of |value| in a table indexed from |first|, or |fallback|.
template <size_t N>
std::string NameOf(int32_t value,
                   int32_t first,
                   const char* const (&names)[N],
                   const char* fallback) {
  // Widened to 64 bits before subtracting, because a large value minus a negative |first| would
  // overflow int32. With |first| -1, route 3 gives index 4, "kBluetoothHeadset".
  const int64_t index = static_cast<int64_t>(value) - first;
  // N is deduced from the table, so adding a name at its end extends the accepted range without
  // another edit.
  if (index < 0 || index >= static_cast<int64_t>(N))
    return fallback;
  return names[index];
}

std::string UnknownWithValue(int32_t value) {
  // The longest result, "Unknown(-2147483648)", takes 20 characters and the NUL, so 32 bytes never
  // truncate.
  char text[32];
  snprintf(text, sizeof(text), "Unknown(%d)", value);
  return text;
}

const char* Flag(bool value) {
  return value ? "1" : "0";
}

}  // namespace

std::string AinsStyleToString(int32_t style) {
  static const char* const kNames[] = {"kNull",
                                       "kSuperNoiseReduction",
                                       "kVoiceProtection",
                                       "kMusicProtection",
                                       "kFarFieldReduction",
                                       "kAsrFriendly",
                                       "kMeeting"};
  return NameOf(style, 0, kNames, "AinsStyle Invalid");
}

std::string MusicDetectResultToString(int32_t result) {
  static const char* const kNames[] = {"kUndetermined", "kMusic", "kOther"};
  return NameOf(result, 0, kNames, "MusicDetectResult Invalid");
}

std::string PlayRouteToString(int32_t route) {
  static const char* const kNames[] = {"kUnknown",      "kSpeakerPhone",     "kEarPhone",
                                       "kWiredHeadset", "kBluetoothHeadset", "kSoundCard"};
  // The enumeration starts at -1, so the table does too: -1 prints "kUnknown", while -2 or 5
  // prints "InvalidType".
  return NameOf(route, -1, kNames, "InvalidType");
}

std::string AudioDeviceTypeToString(int32_t type) {
  static const char* const kNames[] = {
      "Unknown",          "LabBuiltIn", "3Point5mm", "BluetoothHfp", "BluetoothA2dp",
      "CameraBuiltInMic", "Usb",        "Soundcard", "Virtual",      "HDMI",
      "DisplayPort",      "Custom IO",  "Other"};
  // An out-of-range type prints as empty text, which keeps it distinct from type 0, "Unknown", and
  // type 12, "Other".
  return NameOf(type, 0, kNames, "");
}

std::string AudioApiTypeToString(int32_t type) {
  static const char* const kNames[] = {"AndroidJava", "OpenSLES", "AAudio"};
  // kUnspecified (-1) has no table entry; it gives index -1 and reaches its name through the
  // fallback, as does any other value outside 0 to 2.
  return NameOf(type, 0, kNames, "Unspecified");
}

std::string AudioSourceTypeToString(int32_t type) {
  static const char* const kNames[] = {"Recorder", "LoopbackRecorder", "Player", "AppRecorder"};
  return NameOf(type, 0, kNames, "UnknownSource");
}

std::string SystemVolumeTypeToString(int32_t type) {
  // A switch instead of a table, since the values jump from 2 to 99. The enumeration has a fixed
  // int32 underlying type, so casting an unlisted number is well defined; 50 matches no case and
  // prints "Unknown(50)".
  switch (static_cast<SystemVolumeType>(type)) {
    case SystemVolumeType::kInvalid:
      return "kInvalid";
    case SystemVolumeType::kAuto:
      return "kAuto";
    case SystemVolumeType::kMedia:
      return "kMedia";
    case SystemVolumeType::kVoip:
      return "kVoip";
    case SystemVolumeType::kVoipWhenCapture:
      return "kVoipWhenCapture";
    case SystemVolumeType::kVoipWhenPlayAndCapture:
      return "kVoipWhenPlayAndCapture";
  }
  return UnknownWithValue(type);
}

std::string AudioQualityToString(int32_t quality) {
  static const char* const kNames[] = {"Unknown", "Speech", "Default", "Music"};
  // Checked here and not in NameOf because the fallback carries the number. The bound 3 is the
  // table's last index and must change along with the table.
  if (quality < 0 || quality > 3)
    return UnknownWithValue(quality);
  return kNames[quality];
}

std::string AudioStreamDirectionToString(int32_t direction) {
  static const char* const kNames[] = {"Output", "Input"};
  return NameOf(direction, 0, kNames, "");
}

std::string ActiveChannelToString(int32_t channel) {
  static const char* const kNames[] = {"Default", "Left", "Right", "Mix"};
  return NameOf(channel, 0, kNames, "");
}

std::string CacheCleanModeToString(int32_t mode) {
  static const char* const kNames[] = {"CleanByLRU", "NonClean"};
  return NameOf(mode, 0, kNames, "");
}

std::string BgmErrorCodeToString(int32_t code) {
  // Success lies far outside the table (0 + 4004 is index 4004) and would otherwise print as empty
  // text.
  if (code == 0)
    return "OK";
  static const char* const kNames[] = {"PreloadUnderWrongState", "NumberOverLimit", "DecodeFailed",
                                       "OpenFailed"};
  // The table runs upwards from the lowest code: -4004 is index 0, "PreloadUnderWrongState", and
  // -4001 is index 3, "OpenFailed".
  return NameOf(code, -4004, kNames, "");
}

bool IsHeadsetOrSoundCardRoute(int32_t route) {
  // A range test that relies on the three routes being numbered 2, 3 and 4 without a gap; a route
  // inserted between them would count as well.
  return route >= static_cast<int32_t>(PlayRoute::kWiredHeadset) &&
         route <= static_cast<int32_t>(PlayRoute::kSoundCard);
}

bool IsBluetoothHeadsetRoute(int32_t route) {
  return route == static_cast<int32_t>(PlayRoute::kBluetoothHeadset);
}

bool AudioDeviceStatus::operator==(const AudioDeviceStatus& other) const {
  // Compared field by field, since a bytewise comparison would also see padding and whatever
  // follows the id's NUL. The size limit stops strncmp at the end of an id that fills its array. A
  // field added to the struct must be added here too, or a change in it goes unnoticed.
  return is_playing == other.is_playing && is_capturing == other.is_capturing &&
         strncmp(capture_device_id, other.capture_device_id, kDeviceIdSize) == 0 &&
         capture_device_type == other.capture_device_type &&
         playout_device_type == other.playout_device_type && is_VOIP_mode == other.is_VOIP_mode &&
         is_chorus_mode_enabled == other.is_chorus_mode_enabled &&
         is_bgm_playing == other.is_bgm_playing &&
         music_detect_result == other.music_detect_result &&
         current_ains_style == other.current_ains_style && play_route == other.play_route &&
         capture_api_type == other.capture_api_type && playout_api_type == other.playout_api_type;
}

std::string AudioDeviceStatusToString(const AudioDeviceStatus& status) {
  std::string text = "AudioDeviceStatus:";
  text += " is_playing = ";
  text += Flag(status.is_playing);
  text += ", is_capturing = ";
  text += Flag(status.is_capturing);
  text += ", capture_device_id = ";
  // Bounded: a full array without its NUL still prints.
  text.append(status.capture_device_id,
              strnlen(status.capture_device_id, AudioDeviceStatus::kDeviceIdSize));
  text += ", capture_device_type = " + AudioDeviceTypeToString(status.capture_device_type);
  text += ", playout_device_type = " + AudioDeviceTypeToString(status.playout_device_type);
  text += ", is_VOIP_mode = ";
  text += Flag(status.is_VOIP_mode);
  text += ", is_chorus_mode_enabled = ";
  text += Flag(status.is_chorus_mode_enabled);
  text += ", is_bgm_playing = ";
  text += Flag(status.is_bgm_playing);
  text += ", music_detect_result = " + MusicDetectResultToString(status.music_detect_result);
  text += ", current_ains_style = " + AinsStyleToString(status.current_ains_style);
  text += ", play_route = " + PlayRouteToString(status.play_route);
  text += ", capture_api_type = " + AudioApiTypeToString(status.capture_api_type);
  text += ", playout_api_type = " + AudioApiTypeToString(status.playout_api_type);
  return text;
}

std::string AudioDeviceParamsToString(const AudioDeviceParams& params) {
  // Codec, device and API type are left out, so parameters that differ only in those print alike.
  // Default parameters give "Recorder,VolumeType:kInvalid,SampleRate:0,Channels:0".
  return AudioSourceTypeToString(params.source_type) +
         ",VolumeType:" + SystemVolumeTypeToString(params.volume_type) +
         ",SampleRate:" + std::to_string(params.sample_rate) +
         ",Channels:" + std::to_string(params.channels);
}

AudioDeviceError::AudioDeviceError(const std::string& text) : message("AudioDevice:" + text) {}

// Unlike the one-argument form, this stores |text| without the "AudioDevice:" prefix; a caller
// that wants the prefix includes it.
AudioDeviceError::AudioDeviceError(const std::string& text, const std::string& detail)
    : message(text), detail(detail) {}

std::string AudioDeviceErrorToString(const AudioDeviceError& error) {
  // No separator is inserted, so the message must bring its own: "open: " and "busy" give "open:
  // busy".
  return error.detail.empty() ? error.message : error.message + error.detail;
}

std::string AudioSystemError::ToString() const {
  // Code 0 gives empty text even when |text| is set, so the result can be appended to a message
  // unconditionally. Otherwise the trailing ". " separates it from what follows: "start" with code
  // -5 gives "start with system error:-5. ".
  if (code == 0)
    return std::string();
  return text + " with system error:" + std::to_string(code) + ". ";
}

std::string BgmPlayParamsToString(const BgmPlayParams& params) {
  // Flag returns a plain C string, so the chain has to begin with a std::string operand, here the
  // path, for each + to concatenate. The path is printed in full, whether file path or web
  // address.
  return "path:" + params.path + " loop_count:" + std::to_string(params.loop_count) +
         " publish:" + Flag(params.publish) +
         " cache_clean_mode:" + CacheCleanModeToString(params.cache_clean_mode) +
         " start_time_ms:" + std::to_string(params.start_time_ms) +
         " end_time_ms:" + std::to_string(params.end_time_ms) +
         " enable_seek_precisely:" + Flag(params.enable_seek_precisely);
}

}  // namespace mirava
