/*
 * Turns background-music records and result codes into readable text, recognises URL paths, and
 * holds two tunables. The progress interval lives in one process-wide atomic, while the memory
 * cache duration is asked from the configuration on each call. Apart from that atomic nothing here
 * keeps state, so the functions can be called in any order.
 */
#include "audio/engine2/bgm_service/audio_bgm_types.h"

#include <algorithm>
#include <atomic>
#include <sstream>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_track.h"

namespace mirava {

namespace {

std::atomic<int32_t> g_progress_interval_ms{300};

bool StartsWith(const std::string& text, const char* prefix) {
  // Searching backwards from position 0 can match only at index 0, so a mismatch costs one prefix
  // comparison, not a scan of the whole text.
  return text.rfind(prefix, 0) == 0;
}

std::string TrackIdText(const std::shared_ptr<AudioTrack>& track) {
  return track ? track->GetId() : "null";
}

}  // namespace

std::string BgmSourceParamsToString(const BgmSourceParams& params) {
  std::ostringstream out;
  out << "bgm_id:" << params.bgm_id << " playout_volume:" << params.playout_volume
      << " publish_volume:" << params.publish_volume << " pitch:" << params.pitch
      << " speed_rate:" << params.speed_rate << " scratch_speed_rate:" << params.scratch_speed_rate
      << " active_channel:" << ActiveChannelToString(params.active_channel)
      << " playout_track:" << TrackIdText(params.playout_track)
      << " publish_track:" << TrackIdText(params.publish_track);
  return out.str();
}

int32_t GetBgmProgressIntervalMs() {
  // Relaxed order is enough because the interval stands alone: no other data is published through
  // it.
  return g_progress_interval_ms.load(std::memory_order_relaxed);
}

int32_t SetBgmProgressIntervalMs(int32_t interval_ms) {
  // A request of 50 is stored as 100 and one of 5000 as 1000.
  const int32_t clamped = std::clamp(interval_ms, 100, 1000);
  g_progress_interval_ms.store(clamped, std::memory_order_relaxed);
  return clamped;
}

std::string BgmResultCodeToString(int32_t code) {
  switch (code) {
    case kBgmOk:
      return "OK";
    case kBgmOpenFailed:
      return "OpenFailed";
    case kBgmDecodeFailed:
      return "DecodeFailed";
    case kBgmNumberOverLimit:
      return "NumberOverLimit";
    case kBgmPreloadUnderWrongState:
      return "PreloadUnderWrongState";
    case kBgmFileNotFound:
      return "FileNotFound";
    case kBgmNetworkUnavailable:
      return "NetworkUnavailable";
    case kBgmNoAudioStream:
      return "NoAudioStream";
    case kBgmUnsupportedFormat:
      return "UnsupportedFormat";
    case kBgmPlayCountOverLimit:
      return "PlayCountOverLimit";
    case kBgmTrackSwitchFailed:
      return "TrackSwitchFailed";
  }
  // The switch has no default, so an unlisted code such as -4011 ends here as "-4011".
  return std::to_string(code);
}

bool IsBgmUrlPath(const std::string& path) {
  return StartsWith(path, "https://") || StartsWith(path, "http://") ||
         StartsWith(path, "CopyRightMusic://");
}

int32_t GetBgmMemoryCacheSeconds() {
  // Unlike the progress interval, the value is not clamped here.
  return GetConfigInt(GetAudioCommonConfigKeys()[kBgmMemoryCacheSecondsKey], 31);
}

}  // namespace mirava
