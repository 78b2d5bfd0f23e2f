// Phoneme-gated F0 denoising of synthesized speech: inside the stretches of
// a group's PCM that belong to sibilant and affricate phonemes, 5 ms frames
// whose spectrum is dominated by high-frequency noise are re-synthesized as
// unvoiced, so that no periodic component is left in them.
//
//   std::vector<uint8_t> mask;
//   if (BuildF0DenoiseMask(ids, durations, pcm.size(), hop, pad_id, targets, &mask) &&
//       std::find(mask.begin(), mask.end(), 1) != mask.end()) {
//     F0DenoisePostProcessor processor;
//     if (processor.Process(pcm, sample_rate, mask, &out) != 0) return -1;  // logged
//   }
//
// Only regions around masked samples (10 ms margins) are analysed; a sample
// whose mask entry is 0 never changes. A region that would need a transform
// above the DSP library's largest FFT size stays unchanged (a warning), it
// does not fail the call.
//
// Threads: any thread; the processor has no state between calls.
// Errors: Process returns 0 or -1 (logged through OfflineTTSLog); on -1 the
// output holds an unchanged copy of the input.
//
// Departures from the documented behaviour:
// - A region too large for the FFT. Described: an FFT adaptor that cannot
//   be made in any region fails the call (-1, unchanged output), and the
//   engine then fails the synthesis. Here a region whose transform would
//   pass the DSP library's largest size (24,576 points) stays unchanged with
//   a warning, and the call goes on. Why: the library's size limit is its
//   own departure; a long sibilant stretch (about 2 s at 16 kHz) would
//   otherwise fail the whole slice.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_F0_DENOISE_POST_PROCESSOR_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_F0_DENOISE_POST_PROCESSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

namespace sonaric {

// Fills |mask| with one entry per PCM sample, 1 on the samples of tokens
// whose id is in |target_ids| (and on the PAD token just before one). False
// when the arguments are unusable or hop x the summed durations differs from
// |pcm_samples|.
bool BuildF0DenoiseMask(const std::vector<int32_t>& token_ids,
                        const std::vector<int32_t>& durations,
                        size_t pcm_samples,
                        int32_t hop_length,
                        int32_t pad_id,
                        const std::vector<int32_t>& target_ids,
                        std::vector<uint8_t>* mask);

// First sample of 5 ms frame |frame| of a piece of |samples| samples:
// llround(fs x 5 frame / 1000), held to [0, samples].
int64_t F0DenoiseFramePosition(int64_t frame, int sample_rate, int64_t samples);

// Frames of a piece: floor(samples x 1000 / (5 fs)) + 1.
int64_t F0DenoiseFrameCount(int64_t samples, int sample_rate);

// The regions [start, end) analysed for |mask|: every run of 1s widened by
// 10 ms on each side (clipped), overlapping or touching regions merged.
std::vector<std::pair<size_t, size_t>> F0DenoiseRegions(const std::vector<uint8_t>& mask,
                                                        int sample_rate);

// Frame flags of one piece (1 = re-synthesize unvoiced): 0, or -1 when a
// transform cannot be set up, or 1 when it needs a transform larger than
// the DSP library offers (|flags| then all 0).
int ClassifyF0DenoiseFrames(const std::vector<double>& piece,
                            const std::vector<uint8_t>& mask,
                            int sample_rate,
                            std::vector<uint8_t>* flags);

// Crossfade weight of sample |i| of a flagged run of |length| samples with
// ramps of |ramp| samples.
double F0DenoiseCrossfadeWeight(int64_t i, int64_t length, int64_t ramp);

class F0DenoisePostProcessor {
 public:
  // 0 with |out| the processed PCM, or -1 with |out| an unchanged copy (or
  // untouched when null). |allowed_mask| has one entry per sample.
  int Process(const std::vector<float>& pcm,
              int sample_rate,
              const std::vector<uint8_t>& allowed_mask,
              std::vector<float>* out) const;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_AUDIO_POSTPROCESS_F0_DENOISE_POST_PROCESSOR_H_
