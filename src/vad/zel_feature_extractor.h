// ZelFeatureExtractor: the three voice features of each 10 ms subframe of a
// 30 ms block of 16 kHz audio (480 samples), and whether the block is
// silent.
//
// Features per subframe: the log pitch gain, the pitch frequency in Hz
// (57 to 400 Hz) and the frequency of the first peak of the LPC spectral
// envelope in Hz (0 to 8000, 31.25 Hz per bin plus a fraction). The input
// is high-passed, its low band (8 kHz) goes to the pitch estimator and a
// 16th-order LPC analysis per subframe gives the envelope. Pitch values of
// the first subframe are interpolated with the last block's.
//
// Usage: x = ZelFeatureExtractor_Create(16000, 160, 3);
// silent = ZelFeatureExtractor_Extract(x, pcm480, &features);
// ZelFeatureExtractor_Free(x).
//
// Threads: none inside; one owner thread.
// Ownership: Create allocates, Free releases (null accepted).
// Errors: Create answers null when memory runs out or the sizes are not
// those above; Extract answers 1 (features untouched) for a block with a
// subframe whose high-passed RMS is below 5, else 0.
#ifndef SRC_VAD_ZEL_FEATURE_EXTRACTOR_H_
#define SRC_VAD_ZEL_FEATURE_EXTRACTOR_H_

#include <stddef.h>
#include <stdint.h>

#include "src/vad/zel_iir_filter.h"
#include "src/vad/zel_pitch_estimator.h"

// Three entries each, one per 10 ms subframe.
struct ZelVoiceFeatures {
  double log_pitch_gain[3];
  double pitch_frequency[3];  // Hz
  double spectral_peak[3];    // Hz
};

// Halves 16 kHz to the 0-4 kHz band at 8 kHz: a high-pass, then the odd
// and even samples through two all-pass sections each, averaged.
struct ZelLowBandSplitter {
  float highpass_state[2];
  float upper_state[2];  // odd samples
  float lower_state[2];  // even samples
};

void ZelLowBandSplitter_Reset(ZelLowBandSplitter* splitter);
// |input|: 480 samples; |low_band|: 240.
void ZelLowBandSplitter_Split(ZelLowBandSplitter* splitter, const float* input, double* low_band);

struct ZelFeatureExtractor {
  int32_t sample_rate;       // 16000
  int32_t subframe_samples;  // 160
  int32_t lpc_order;         // 16
  int32_t dft_size;          // 512
  int32_t dft_bins;          // 257
  int32_t subframe_count;    // 3
  int32_t block_samples;     // 480
  int32_t past_samples;      // 80
  int32_t pitch_subframes;   // 4
  int32_t history_length;    // 560
  int32_t history_filled;    // 80 between blocks
  float* history;            // high-passed samples
  ZelIirFilter* highpass;
  ZelPitchEstimator* pitch;
  ZelLowBandSplitter* splitter;
  double log_old_gain;  // last log pitch gain of the last block
  double old_lag;       // last pitch lag (8 kHz samples) of the last block
  size_t fft_work[2 + 16];
  float fft_table[256];
};

ZelFeatureExtractor* ZelFeatureExtractor_Create(int32_t sample_rate,
                                                int32_t subframe_samples,
                                                int32_t subframe_count);
void ZelFeatureExtractor_Free(ZelFeatureExtractor* extractor);
// Everything back to its start but the input high-pass's history.
void ZelFeatureExtractor_Reset(ZelFeatureExtractor* extractor);
// |samples|: 480. Answers 1 for a silent block, 0 with |features| filled.
int32_t ZelFeatureExtractor_Extract(ZelFeatureExtractor* extractor,
                                    const int16_t* samples,
                                    ZelVoiceFeatures* features);

#endif  // SRC_VAD_ZEL_FEATURE_EXTRACTOR_H_
