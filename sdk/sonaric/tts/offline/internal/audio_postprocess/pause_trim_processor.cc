/*
 * Cuts the middle out of overlong PAD tokens and keeps the durations in step with the shortened
 * PCM. Durations are first turned into sample offsets, then all cuts are collected in token order,
 * and only after that is the PCM compacted in one forward sweep. Every error return comes before
 * the sweep, which is why the durations and samples can be changed in place without a copy.
 */
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/pause_trim_processor.h"

#include <stdint.h>

#include <algorithm>

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

// The longest crossfade over a cut, in samples.
constexpr uint64_t kMaxCrossfadeSamples = 32;

struct PauseCut {
  uint64_t start = 0;  // first sample dropped
  uint64_t end = 0;    // first sample kept after the cut
};

bool IsPauseToken(const std::vector<int32_t>& pause_ids, int32_t id) {
  return std::find(pause_ids.begin(), pause_ids.end(), id) != pause_ids.end();
}

}  // namespace

int TrimLongPads(const std::vector<int32_t>& token_ids,
                 std::vector<int32_t>* durations,
                 int pad_id,
                 const std::vector<int32_t>& pause_token_ids,
                 int hop_length,
                 int threshold_frames,
                 int target_frames,
                 std::vector<float>* pcm,
                 LongPadTrimStats* stats) {
  if (stats != nullptr)
    *stats = LongPadTrimStats();
  if (!(threshold_frames >= target_frames && target_frames > 0) || hop_length <= 0 || pad_id < 0 ||
      durations == nullptr || pcm == nullptr || token_ids.size() != durations->size()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "long PAD trim input is invalid");
    return -1;
  }
  const size_t count = durations->size();
  const uint64_t hop = static_cast<uint64_t>(hop_length);
  // offsets[i] is the first sample of token i; the last entry is the total that must match the PCM
  // length.
  std::vector<uint64_t> offsets(count + 1, 0);
  for (size_t i = 0; i < count; ++i) {
    const int32_t duration = (*durations)[i];
    uint64_t samples = 0;
    if (duration < 1 || __builtin_mul_overflow(hop, static_cast<uint64_t>(duration), &samples) ||
        __builtin_add_overflow(offsets[i], samples, &offsets[i + 1])) {
      OFFLINE_TTS_LOG(kOfflineLogError, "long PAD trim duration is invalid");
      return -1;
    }
  }
  if (offsets[count] != pcm->size()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "long PAD trim duration does not align with PCM");
    return -1;
  }
  // An odd target gives the extra frame to the head: target 5 keeps 3 frames in front and 2
  // behind.
  const uint64_t head_frames = static_cast<uint64_t>(target_frames + 1) / 2;
  const uint64_t head = hop * head_frames;
  const uint64_t tail = hop * (static_cast<uint64_t>(target_frames) - head_frames);

  std::vector<PauseCut> cuts;
  std::vector<size_t> trimmed;
  int64_t removed_frames = 0;
  // j + 2 < count also holds up for short inputs, where count - 2 would wrap.
  for (size_t j = 2; j + 2 < count; ++j) {
    if (token_ids[j] != pad_id || (*durations)[j] <= threshold_frames)
      continue;
    if (IsPauseToken(pause_token_ids, token_ids[j - 1]) ||
        IsPauseToken(pause_token_ids, token_ids[j + 1]))
      continue;
    PauseCut cut;
    // At hop 100 and target 10, a 30-frame PAD keeps 500 samples at each end and loses the 2000
    // between them.
    cut.start = offsets[j] + head;
    cut.end = offsets[j + 1] - tail;
    if (cut.start >= cut.end) {
      OFFLINE_TTS_LOG(kOfflineLogError, "long PAD trim range is invalid");
      return -1;
    }
    cuts.push_back(cut);
    trimmed.push_back(j);
    removed_frames += (*durations)[j] - target_frames;
  }

  // Compact in place: every write position stays at or behind its read
  // position, so nothing is overwritten before it is read.
  std::vector<float>& samples = *pcm;
  uint64_t write = 0;
  uint64_t read = 0;
  for (const PauseCut& cut : cuts) {
    while (read < cut.start)
      samples[write++] = samples[read++];
    // Limiting the fade to the tail keeps it inside this PAD, and limiting it to the cut keeps its
    // outgoing side within dropped samples. A target of 1 has no tail, so the cut is then joined
    // without a fade.
    const uint64_t fade = std::min({kMaxCrossfadeSamples, tail, cut.end - cut.start});
    for (uint64_t k = 0; k < fade; ++k) {
      // The weight runs from 0 to 1 inclusive, so the fade starts on the pure outgoing sample and
      // ends on the pure incoming one; a fade of one sample would divide by zero and takes x = 0
      // instead.
      const float x = fade < 2 ? 0.0f : static_cast<float>(k) / static_cast<float>(fade - 1);
      samples[write++] = (1.0f - x) * samples[cut.start + k] + x * samples[cut.end + k];
    }
    // The fade has used up the first samples after the cut, so the PCM shrinks by exactly cut.end
    // - cut.start.
    read = cut.end + fade;
  }
  while (read < samples.size())
    samples[write++] = samples[read++];
  samples.resize(write);
  for (size_t j : trimmed)
    (*durations)[j] = target_frames;
  if (stats != nullptr) {
    stats->trimmed_count = cuts.size();
    stats->removed_frames = removed_frames;
  }
  return 0;
}

}  // namespace sonaric
