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
// |at_file_end| (forward reads once the whole file is in |buffer|): fewer
// than |ms| left make a shorter frame of the whole sample frames there, the
// file's last audio, instead of none.
std::shared_ptr<AudioFrame> ReadPcmFrame(SeekablePcmBuffer* buffer,
                                         int32_t ms,
                                         bool backward,
                                         bool at_file_end = false);

// IsEnd of both providers once decoding is complete: a range that ends
// before the file ends within 20 ms of its end, the whole file once every
// sample was read.
bool IsPcmRangeEnd(SeekablePcmBuffer* buffer, int64_t end_ms, int64_t duration_ms);

}  // namespace bgm_internal

}  // namespace mirava

#endif  // AUDIO_ENGINE2_BGM_SERVICE_INTERNAL_BGM_PROVIDER_UTIL_H_
