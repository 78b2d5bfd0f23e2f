// TrimLongPads: shortens every overlong pause (PAD token) that stands inside
// a word sequence to the voice's target length, cutting the middle of the
// pause out of the PCM and crossfading the cut over at most 32 samples.
//
//   LongPadTrimStats stats;
//   TrimLongPads(token_ids, &durations, pad_id, pause_ids, hop, 20, 10, &pcm, &stats);
//
// A PAD is trimmed when it lasts more than |threshold_frames|, is not among
// the first two or last two tokens, and neither neighbour is a pause token.
// It keeps its first ceil(target / 2) and last floor(target / 2) frames.
//
// Threads: any; stateless.
// Errors: -1 (logged) before anything changes; the stats are zeroed first.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAUSE_TRIM_PROCESSOR_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAUSE_TRIM_PROCESSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sonaric {

struct LongPadTrimStats {
  size_t trimmed_count = 0;
  int64_t removed_frames = 0;
};

// |durations| and |pcm| are updated on success; hop x sum(durations) must
// equal the PCM length.
int TrimLongPads(const std::vector<int32_t>& token_ids,
                 std::vector<int32_t>* durations,
                 int pad_id,
                 const std::vector<int32_t>& pause_token_ids,
                 int hop_length,
                 int threshold_frames,
                 int target_frames,
                 std::vector<float>* pcm,
                 LongPadTrimStats* stats);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_PAUSE_TRIM_PROCESSOR_H_
