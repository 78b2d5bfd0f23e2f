/*
 * Joins the speech on both sides of chosen PAD tokens in a finished PCM buffer. A first pass turns
 * token durations into sample offsets, checks every index and counts the samples that will be
 * left; a second pass builds a new buffer from untouched stretches and averaged overlaps. The
 * caller's PCM and mask are replaced only once the new buffers have the predicted length, so a
 * failed call leaves both as they were.
 */
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/pad_blend_processor.h"

#include <algorithm>
#include <new>

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"

namespace sonaric {

namespace {

// Consecutive blended PADs lie at least this many tokens apart, so the
// speech a blend overlaps never reaches into the next one.
constexpr size_t kMinPadSpacing = 3;

}  // namespace

int BlendPads(const std::vector<int32_t>& durations,
              int hop_length,
              const std::vector<size_t>& pad_indexes,
              std::vector<float>* pcm,
              std::vector<uint8_t>* mask) {
  if (hop_length <= 0 || pcm == nullptr) {
    OFFLINE_TTS_LOG(kOfflineLogError, "PAD blend input is invalid");
    return -1;
  }
  if (mask != nullptr && mask->size() != pcm->size()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "PAD blend PCM and mask sizes differ");
    return -1;
  }
  if (pad_indexes.empty())
    return 0;
  const size_t count = durations.size();
  const uint64_t hop = static_cast<uint64_t>(hop_length);
  // offsets[i] is the first sample of token i and offsets[count] the total: durations {4, 2, 3} at
  // hop 10 give 0, 40, 60, 90.
  std::vector<uint64_t> offsets(count + 1, 0);
  for (size_t i = 0; i < count; ++i) {
    uint64_t samples = 0;
    if (durations[i] < 1 ||
        __builtin_mul_overflow(hop, static_cast<uint64_t>(durations[i]), &samples) ||
        __builtin_add_overflow(offsets[i], samples, &offsets[i + 1])) {
      OFFLINE_TTS_LOG(kOfflineLogError, "PAD blend token duration is invalid");
      return -1;
    }
  }
  if (offsets[count] != pcm->size()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "PAD blend duration does not align with PCM");
    return -1;
  }
  uint64_t remaining = pcm->size();
  for (size_t k = 0; k < pad_indexes.size(); ++k) {
    const size_t i = pad_indexes[k];
    // A blend reads both neighbours, so the first and last tokens are refused. Writing i + 1 >=
    // count instead of subtracting from count avoids an unsigned wrap when there are no durations.
    if (i < 1 || i + 1 >= count || (k > 0 && i < pad_indexes[k - 1] + kMinPadSpacing)) {
      OFFLINE_TTS_LOG(kOfflineLogError, "PAD blend boundary is invalid");
      return -1;
    }
    // With durations {4, 2, 3}, hop 10 and PAD 1, the loss is 10 x (2 + 3) = 50 of 90 samples,
    // which leaves 40.
    const uint64_t lost =
        hop * (static_cast<uint64_t>(durations[i]) +
               static_cast<uint64_t>(std::min(durations[i - 1], durations[i + 1])));
    if (lost > remaining) {
      OFFLINE_TTS_LOG(kOfflineLogError, "PAD blend output length underflows");
      return -1;
    }
    remaining -= lost;
  }

  const std::vector<float>& in = *pcm;
  std::vector<float> out;
  std::vector<uint8_t> out_mask;
  try {
    // Reserving the exact final length makes an allocation failure surface inside this try; the
    // inserts below then never need to grow the buffers.
    out.reserve(remaining);
    if (mask != nullptr)
      out_mask.reserve(remaining);
  } catch (const std::bad_alloc&) {
    OFFLINE_TTS_LOG(kOfflineLogError, "PAD blend output cannot be allocated");
    return -1;
  }
  uint64_t position = 0;
  for (size_t i : pad_indexes) {
    // The shorter neighbour bounds the overlap, so neither averaged range runs past the token next
    // to the PAD.
    const uint64_t overlap =
        hop * static_cast<uint64_t>(std::min(durations[i - 1], durations[i + 1]));
    const uint64_t before = offsets[i] - overlap;  // the last |overlap| samples before the PAD
    const uint64_t after = offsets[i + 1];         // the first sample after it
    out.insert(out.end(), in.begin() + position, in.begin() + before);
    if (mask != nullptr)
      out_mask.insert(out_mask.end(), mask->begin() + position, mask->begin() + before);
    for (uint64_t t = 0; t < overlap; ++t) {
      out.push_back((in[before + t] + in[after + t]) * 0.5f);
      if (mask != nullptr)
        out_mask.push_back(static_cast<uint8_t>((*mask)[before + t] | (*mask)[after + t]));
    }
    // The samples after the PAD are already mixed into the output, so copying resumes behind them.
    position = after + overlap;
  }
  out.insert(out.end(), in.begin() + position, in.end());
  if (mask != nullptr)
    out_mask.insert(out_mask.end(), mask->begin() + position, mask->end());
  if (out.size() != remaining || (mask != nullptr && out_mask.size() != remaining)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "PAD blend output length is inconsistent");
    return -1;
  }
  *pcm = std::move(out);
  if (mask != nullptr)
    *mask = std::move(out_mask);
  return 0;
}

}  // namespace sonaric
