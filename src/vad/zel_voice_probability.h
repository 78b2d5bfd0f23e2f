// ZelVoiceProbability: the DSP library's classic estimate of how likely the
// current audio is speech, between 0 and 0.99 (exactly 0.01 for silence).
//
// Takes 16-bit PCM at any rate and channel count, 10 ms per call, converts
// it to 16 kHz mono and collects 30 ms blocks. Once per block the sub-band
// energy detector (ZelEnergyVad, whose aggressiveness is the mode) gives a
// prior of 0.5 or 0.01 and the GMM classifier combines it with its own
// posterior over the block's voice features; the third subframe's value is
// the result. Between blocks the last result is held, 1.0 before the first.
// At rates whose 10 ms do not convert to exactly 160 samples, the samples
// that overshoot a block begin the next one.
//
// Usage: d = ZelVoiceProbability_Create(1); per 10 ms
// p = ZelVoiceProbability_Process(d, pcm, 48000, 2, 480);
// ZelVoiceProbability_Free(d).
//
// Threads: none inside; one owner thread.
// Ownership: Create allocates, Free releases (null accepted).
// Errors: Create answers null when memory runs out. Process answers -1.0
// when the energy detector rejects a block (it never does for the blocks
// made here). A call carrying more than 10 ms is taken 10 ms at a time and
// answers the value after its last part.
//
// Departures from the documented behaviour:
// - A block that overshoots. Described: when the block's fill plus the
//   converted samples exceeds 480, the fill goes back to 0 and the samples
//   collected so far are dropped. Here the block is filled to 480 and the
//   remaining samples begin the next block. Why: at rates whose 10 ms
//   convert to 159 or 160 samples (47999 Hz) every fourth call overshot, so
//   no block ever completed and the result stayed at 1.0 for good; at
//   22050 Hz blocks were dropped at irregular times.
// - The conversion scratch. Described: 160 samples. Here 161. Why: at
//   different rates the resampler may write frames x 16000 / rate + 1
//   samples for 10 ms, one past a 160-sample scratch.
#ifndef SRC_VAD_ZEL_VOICE_PROBABILITY_H_
#define SRC_VAD_ZEL_VOICE_PROBABILITY_H_

#include <stdint.h>

struct ZelResampler;
struct ZelFeatureExtractor;
struct ZelEnergyVad;
struct ZelGmmVoiceClassifier;

struct ZelVoiceProbability {
  int32_t sample_rate;       // 16000, the analysis rate
  int32_t subframe_samples;  // 160
  int32_t subframe_count;    // 3
  float probability;         // last result; 1.0 after create and reset
  int32_t block_samples;     // 480
  int32_t filled;            // samples in |block|
  int16_t* block;            // [block_samples]
  ZelResampler* resampler;   // to 16 kHz mono; keeps its state over resets
  ZelFeatureExtractor* features;
  ZelEnergyVad* energy_vad;
  ZelGmmVoiceClassifier* classifier;
};

// |mode|: the energy detector's mode, 0 (most ready to say speech) to 3.
ZelVoiceProbability* ZelVoiceProbability_Create(int32_t mode);
void ZelVoiceProbability_Free(ZelVoiceProbability* detector);
// Back to the state after create, but for the resampler.
void ZelVoiceProbability_Reset(ZelVoiceProbability* detector);
// |frames| interleaved frames of |channels| at |sample_rate|.
float ZelVoiceProbability_Process(ZelVoiceProbability* detector,
                                  const int16_t* pcm,
                                  int32_t sample_rate,
                                  int32_t channels,
                                  int32_t frames);

#endif  // SRC_VAD_ZEL_VOICE_PROBABILITY_H_
