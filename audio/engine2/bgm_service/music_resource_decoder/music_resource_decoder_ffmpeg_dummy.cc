/*
 * Implements a decoder that refuses every input: opening fails without looking at the path, and
 * seeking, track choice and the queries give fixed answers. No state is kept per object, so calls
 * may come in any order with the same results.
 */
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_ffmpeg_dummy.h"

#include <mutex>

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "mirava_base/core/interval_limiter.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

int32_t MusicResourceDecoderFfmpegDummy::Open(const std::string& /*path*/) {
  // Function-local statics make the limiter common to all instances, so many failing opens
  // together still log at the limited rate.
  static std::mutex lock;
  static IntervalLimiter limiter(1000);
  bool log = false;
  {
    // Held only for the check, so logging runs outside the lock.
    std::lock_guard<std::mutex> hold(lock);
    log = limiter.Check();
  }
  if (log) {
    LogPrintfPlainTagged(0, __FILE__, __LINE__, &kAudioBgmLogTag,
                         "%sUsed ffmpeg dummy decoder to open file!", "");
  }
  return kMusicDecoderErrorOpenFailed;
}

bool MusicResourceDecoderFfmpegDummy::Seek(int64_t /*position_ms*/) {
  return false;
}

bool MusicResourceDecoderFfmpegDummy::SetTrackIndex(int32_t /*index*/) {
  return false;
}

int64_t MusicResourceDecoderFfmpegDummy::GetDuration() {
  return 0;
}

int32_t MusicResourceDecoderFfmpegDummy::GetTrackCount() {
  return 0;
}

std::string MusicResourceDecoderFfmpegDummy::GetTrackInfo(int32_t /*index*/) {
  return std::string();
}

MusicResourceDecoderStatistics MusicResourceDecoderFfmpegDummy::GetStatistics() {
  return MusicResourceDecoderStatistics();
}

}  // namespace mirava
