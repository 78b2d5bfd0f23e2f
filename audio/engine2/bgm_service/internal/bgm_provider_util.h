// Helpers shared by the two data providers.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_INTERNAL_BGM_PROVIDER_UTIL_H_
#define AUDIO_ENGINE2_BGM_SERVICE_INTERNAL_BGM_PROVIDER_UTIL_H_

#include <stdint.h>

#include <memory>

namespace mirava {

class AudioFrame;
class SeekablePcmBuffer;

namespace bgm_internal {

// Range check of both providers: start clamped to [0, duration]; an end of
// 0 or less, or at or beyond the duration, is the duration; an end before
// the start is the start. Valid when start < end.
struct PlayRange {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool valid = false;
};
PlayRange CheckPlayRange(int64_t duration_ms, int64_t start_ms, int64_t end_ms);

// Byte offset to ms as the buffer counts it (offset / 4 * 1000 / 48000 in
// single precision, truncated).
int64_t BgmBytesToMs(int64_t bytes);

// |ms| of PCM read by |read| (forward or backward) from |buffer|, or null.
std::shared_ptr<AudioFrame> ReadPcmFrame(SeekablePcmBuffer* buffer, int32_t ms, bool backward);

// IsEnd of both providers once decoding is complete.
bool IsPcmRangeEnd(SeekablePcmBuffer* buffer, int64_t end_ms, int64_t duration_ms);

}  // namespace bgm_internal

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_INTERNAL_BGM_PROVIDER_UTIL_H_
