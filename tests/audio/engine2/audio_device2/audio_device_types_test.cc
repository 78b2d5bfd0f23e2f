/*
 * Compares the text forms of the audio device enums and records with literal strings, so a change
 * of wording, field order or fallback fails here. The enum printers are called with enumerators
 * and with plain integers, which is how out-of-range values reach them. The status test then
 * reaches several of those printers through the record, whose enum fields hold integers and are
 * printed by name. The last test covers the smaller records, including the values some of their
 * fields have before anything is set.
 */
#include "audio/engine2/audio_device2/audio_device_types.h"

#include <string.h>

#include <string>

#include "gtest/gtest.h"

namespace mirava {
namespace {

TEST(AudioDeviceTypesTest, NamesAndFallbacks) {
  struct Case {
    std::string printed;
    std::string expected;
  };
  // Each row runs its printer while the array is built, so the loop below only compares strings.
  // The fallback differs by printer: a fixed "Invalid" text, "Unspecified", an empty string, or
  // the number itself, as in "Unknown(-7)".
  const Case kCases[] = {
      {AinsStyleToString(AinsStyle::kMeeting), "kMeeting"},
      {AinsStyleToString(7), "AinsStyle Invalid"},
      {AinsStyleToString(-1), "AinsStyle Invalid"},
      {MusicDetectResultToString(MusicDetectResult::kOther), "kOther"},
      {MusicDetectResultToString(3), "MusicDetectResult Invalid"},
      {PlayRouteToString(PlayRoute::kUnknown), "kUnknown"},
      {PlayRouteToString(PlayRoute::kSoundCard), "kSoundCard"},
      {PlayRouteToString(5), "InvalidType"},
      {PlayRouteToString(-2), "InvalidType"},
      {AudioDeviceTypeToString(AudioDeviceType::k3Point5mm), "3Point5mm"},
      {AudioDeviceTypeToString(AudioDeviceType::kCustomIo), "Custom IO"},
      {AudioDeviceTypeToString(AudioDeviceType::kHdmi), "HDMI"},
      {AudioDeviceTypeToString(13), ""},
      {AudioApiTypeToString(AudioApiType::kAAudio), "AAudio"},
      {AudioApiTypeToString(-1), "Unspecified"},
      {AudioApiTypeToString(3), "Unspecified"},
      {AudioSourceTypeToString(AudioSourceType::kAppRecorder), "AppRecorder"},
      {AudioSourceTypeToString(4), "UnknownSource"},
      {SystemVolumeTypeToString(SystemVolumeType::kInvalid), "kInvalid"},
      {SystemVolumeTypeToString(SystemVolumeType::kVoipWhenPlayAndCapture),
       "kVoipWhenPlayAndCapture"},
      {SystemVolumeTypeToString(3), "Unknown(3)"},
      {SystemVolumeTypeToString(-7), "Unknown(-7)"},
      {AudioQualityToString(AudioQuality::kMusic), "Music"},
      {AudioQualityToString(4), "Unknown(4)"},
      {AudioStreamDirectionToString(AudioStreamDirection::kInput), "Input"},
      {AudioStreamDirectionToString(2), ""},
      {ActiveChannelToString(ActiveChannel::kMix), "Mix"},
      {ActiveChannelToString(4), ""},
      {CacheCleanModeToString(CacheCleanMode::kNonClean), "NonClean"},
      {CacheCleanModeToString(2), ""},
      {BgmErrorCodeToString(BgmErrorCode::kOK), "OK"},
      {BgmErrorCodeToString(BgmErrorCode::kOpenFailed), "OpenFailed"},
      {BgmErrorCodeToString(BgmErrorCode::kPreloadUnderWrongState), "PreloadUnderWrongState"},
      {BgmErrorCodeToString(-4005), ""},
      {BgmErrorCodeToString(-4000), ""},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.expected, c.printed);

  // The range goes one step past the headset and sound card routes 2 to 4 on the high side and
  // reaches down to -1. Route 3 satisfies both predicates; 2 and 4 satisfy only the first.
  for (int32_t route = -1; route <= 5; ++route) {
    EXPECT_EQ(route >= 2 && route <= 4, IsHeadsetOrSoundCardRoute(route)) << route;
    EXPECT_EQ(route == 3, IsBluetoothHeadsetRoute(route)) << route;
  }
}

TEST(AudioDeviceTypesTest, StatusPrintsEveryFieldAndComparesTheIdAsText) {
  AudioDeviceStatus status;
  // With nothing set, the id is empty but its label and separator are still printed, which gives
  // "capture_device_id = , ".
  EXPECT_EQ(
      "AudioDeviceStatus: is_playing = 0, is_capturing = 0, capture_device_id = , "
      "capture_device_type = Unknown, playout_device_type = Unknown, is_VOIP_mode = 0, "
      "is_chorus_mode_enabled = 0, is_bgm_playing = 0, music_detect_result = kUndetermined, "
      "current_ains_style = kNull, play_route = kUnknown, capture_api_type = Unspecified, "
      "playout_api_type = Unspecified",
      AudioDeviceStatusToString(status));
  status.is_capturing = true;
  // Writes five characters and a NUL at index 5. The comparisons further down rely on that layout.
  strcpy(status.capture_device_id, "mic-1");
  status.capture_device_type = static_cast<int32_t>(AudioDeviceType::kUsb);
  status.play_route = static_cast<int32_t>(PlayRoute::kBluetoothHeadset);
  // Plain integers work as well as cast enumerators: 1 prints as kMusic, 5 as kAsrFriendly and 2
  // as AAudio.
  status.music_detect_result = 1;
  status.current_ains_style = 5;
  status.capture_api_type = 2;
  EXPECT_EQ(
      "AudioDeviceStatus: is_playing = 0, is_capturing = 1, capture_device_id = mic-1, "
      "capture_device_type = Usb, playout_device_type = Unknown, is_VOIP_mode = 0, "
      "is_chorus_mode_enabled = 0, is_bgm_playing = 0, music_detect_result = kMusic, "
      "current_ains_style = kAsrFriendly, play_route = kBluetoothHeadset, "
      "capture_api_type = AAudio, playout_api_type = Unspecified",
      AudioDeviceStatusToString(status));

  AudioDeviceStatus other = status;
  EXPECT_TRUE(other == status);
  other.capture_device_id[10] = 'x';  // after the NUL
  EXPECT_TRUE(other == status);
  // Index 4 is the "1" of "mic-1", so the id now reads "mic-2" and the difference lies inside the
  // text.
  other.capture_device_id[4] = '2';
  EXPECT_FALSE(other == status);
  other = status;
  // The field still had its default in status, and that default is not 0, so this single field
  // makes the records unequal.
  other.playout_api_type = 0;
  EXPECT_TRUE(other != status);

  // A full id without its NUL prints bounded.
  memset(other.capture_device_id, 'a', sizeof(other.capture_device_id));
  // The comma directly after the run of letters shows that printing stopped at the end of the
  // array and went on with the next field.
  EXPECT_NE(std::string::npos, AudioDeviceStatusToString(other).find(std::string(200, 'a') + ","));
}

TEST(AudioDeviceTypesTest, RecordTexts) {
  AudioDeviceParams params;
  EXPECT_EQ(99, params.codec_type);
  EXPECT_EQ(-1, params.device.route);
  params.source_type = static_cast<int32_t>(AudioSourceType::kPlayer);
  params.volume_type = static_cast<int32_t>(SystemVolumeType::kVoip);
  params.sample_rate = 48000;
  params.channels = 2;
  // Only these four fields appear in the text; the codec type and the device route checked above
  // are left out.
  EXPECT_EQ("Player,VolumeType:kVoip,SampleRate:48000,Channels:2",
            AudioDeviceParamsToString(params));

  // The one-argument form puts "AudioDevice:" before the text, while the two-argument form below
  // joins its parts as given: "open: " and "busy" become "open: busy".
  const AudioDeviceError from_text("start failed");
  EXPECT_EQ("AudioDevice:start failed", from_text.message);
  EXPECT_EQ("AudioDevice:start failed", AudioDeviceErrorToString(from_text));
  EXPECT_EQ("open: busy", AudioDeviceErrorToString(AudioDeviceError("open: ", "busy")));

  // Code 0 stands for no error, so the text is empty even though a message was passed.
  EXPECT_EQ("", AudioSystemError(0, "start play device failed").ToString());
  EXPECT_EQ("start play device failed with system error:-16. ",
            AudioSystemError(-16, "start play device failed").ToString());

  BgmPlayParams bgm;
  EXPECT_EQ(5000, bgm.reserved_int);
  EXPECT_TRUE(bgm.reserved_flag);
  bgm.path = "/data/a.mp3";
  bgm.loop_count = 2;
  bgm.cache_clean_mode = 1;
  bgm.start_time_ms = 10;
  bgm.end_time_ms = 20;
  bgm.enable_seek_precisely = true;
  bgm.publish = false;
  // Flags print as 0 or 1 and the cache mode by name. The two reserved fields are not part of the
  // text.
  EXPECT_EQ(
      "path:/data/a.mp3 loop_count:2 publish:0 cache_clean_mode:NonClean start_time_ms:10 "
      "end_time_ms:20 enable_seek_precisely:1",
      BgmPlayParamsToString(bgm));
}

}  // namespace
}  // namespace mirava
