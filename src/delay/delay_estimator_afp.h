// ZelDelayEstimatorAfp: the low-power delay estimator of the delay aligner.
// It reduces the far-end (playout) and near-end (microphone) blocks to 5536
// Hz, turns every 64-sample hop of each into a 32-bit spectral fingerprint
// and finds the lag at which the newest near-end fingerprints best match
// the far-end history by Hamming distance. A lag is adopted only after its
// evidence has filled a histogram bin and the same lag (within one hop) was
// proposed at least twice in a row. Resolution: one hop, 64 / 5536 s (about
// 11.56 ms); range: 1 to 173 hops (up to 2000 ms).
//
//   ZelDelayEstimatorAfp* afp = ZelDelayEstimatorAfp_Create();
//   if (ZelDelayEstimatorAfp_Process(afp, far, near, 48000, 1, 960)) {
//     float ms; ZelDelayEstimatorAfp_GetDelayMs(afp, &ms);
//   }
//
// Threads: none inside; the aligner's frame thread only.
// Ownership: ZelDelayEstimatorAfp_Create allocates every buffer (the search
// reallocates only its activity window when the query length changes);
// ZelDelayEstimatorAfp_Free releases. Every operation accepts null and then
// does nothing (getters leave their output alone).
// Errors: none are reported. Adopted delays and the first confirmation are
// logged (zel_log_write, kZelLogDelayEstimateChanged and kZelLogPlain).
#ifndef SRC_DELAY_DELAY_ESTIMATOR_AFP_H_
#define SRC_DELAY_DELAY_ESTIMATOR_AFP_H_

#include <stdint.h>

#include "src/delay/internal/linear_resampler.h"
#include "src/delay/internal/peak_level_meter.h"

struct ZelAudioFingerprint;
struct ZelDelayHistogram;
struct ZelDitherNoise;
struct ZelMovingAverage;
struct ZelRingBuffer;

// Samples per block at most (768 ms at 48 kHz).
constexpr int32_t kZelDelayEstimatorAfpMaxBlock = 36864;
constexpr int32_t kZelAfpFarPrints = 203;
constexpr int32_t kZelAfpNearPrints = 30;

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelDelayEstimatorAfp {
  int32_t frame_size;  // 256
  int32_t hop;         // 64
  int32_t rate;        // 5536
  int64_t samples;     // far-end samples at 5536 Hz since the last reset
  int32_t quiet_count;
  int32_t loud_count;
  int32_t quiet_state;                   // 1 while the far end is judged quiet
  ZelDelayHistogram* histogram;          // 203 bins, clamps 0 and 1.2
  int32_t candidate;                     // lag in hops last proposed, -1 for none
  int32_t candidate_count;               // searches in a row that proposed it (within one hop)
  int32_t delay;                         // adopted lag in hops, -1 for none
  float confidence;                      // of the last search, 0..1
  int32_t stable;                        // 1 once the adopted delay was confirmed
  int32_t far_prints[kZelAfpFarPrints];  // oldest first
  int32_t far_print_count;
  int32_t near_prints[kZelAfpNearPrints];
  int32_t near_print_count;
  int32_t distances[kZelAfpFarPrints];  // search scratch
  ZelDitherNoise* dither;
  ZelLinearResampler far_resampler;
  ZelLinearResampler near_resampler;
  ZelRingBuffer* far_ring;  // int16 at 5536 Hz, 11072 elements (2 s)
  ZelRingBuffer* near_ring;
  ZelAudioFingerprint* far_print;
  ZelAudioFingerprint* near_print;
  ZelPeakLevelMeter far_level;
  ZelMovingAverage* activity;  // share of recent far hops above -36 dBFS
  float* dither_values;        // kZelDelayEstimatorAfpMaxBlock floats each
  int16_t* dithered_far;
  int16_t* near_copy;
  int16_t* far_resampled;
  int16_t* near_resampled;
};

// Null when any part cannot be made; fully reset otherwise.
ZelDelayEstimatorAfp* ZelDelayEstimatorAfp_Create();
void ZelDelayEstimatorAfp_Free(ZelDelayEstimatorAfp* estimator);
// Restarts buffering and statistics; |full| also forgets the candidate and
// the adopted delay. The resamplers keep their state.
void ZelDelayEstimatorAfp_Reset(ZelDelayEstimatorAfp* estimator, bool full);
// |far| and |near|: |count| mono samples at |sample_rate| each, at most
// kZelDelayEstimatorAfpMaxBlock (larger blocks are ignored). |channels| is
// not used. Answers 1 when the adopted delay changed in this call, else 0.
int32_t ZelDelayEstimatorAfp_Process(ZelDelayEstimatorAfp* estimator,
                                     const int16_t* far,
                                     const int16_t* near,
                                     int32_t sample_rate,
                                     int32_t channels,
                                     int32_t count);
// The adopted delay in ms, 0 while there is none.
void ZelDelayEstimatorAfp_GetDelayMs(const ZelDelayEstimatorAfp* estimator, float* delay_ms);
void ZelDelayEstimatorAfp_GetConfidence(const ZelDelayEstimatorAfp* estimator, float* confidence);
void ZelDelayEstimatorAfp_GetStableState(const ZelDelayEstimatorAfp* estimator, int32_t* stable);

#endif  // SRC_DELAY_DELAY_ESTIMATOR_AFP_H_
