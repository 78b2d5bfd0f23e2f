// ZelResidualEchoEstimator: per frame and frequency bin, the power of the
// echo that the adaptive linear filter left in its error signal, for the
// echo and noise post-processor, which hands it to its suppression gain as
// the echo spectrum. It mixes, by echo suppression level, a regression of
// the error power on the echo-estimate power (per band and per bin), a
// coherence-based suppression curve with an adaptive overdrive, a distortion
// model of the echo estimate (levels 1 and 2) and an over-estimation factor
// from the error power the echo reference cannot explain. It also gives a
// residual value q in [0, 1] (1: little residual echo is expected to be
// heard) that the post-processor reads after each frame.
//
//   ZelResidualEchoEstimator* r = ZelResidualEchoEstimator_Create(320, 16000, 512, 257);
//   ZelResidualEchoEstimator_SetLevel(r, 1);
//   ZelResidualEchoEstimator_Process(r, &in, residual);  // per frame, residual[257]
//   ZelResidualEchoEstimator_GetResidualValue(r, &q);
//   ZelResidualEchoEstimator_Free(r);
//
// Spectra come from ZelFft forward transforms of the post-processor (257 bins
// at 16 kHz, 513 at 32 kHz); powers are their squared magnitudes.
// Levels: -1 (after creation) gives a zero estimate; 0 the bin regression
// (with the over-estimate while the far end has been active for fewer than
// 151 frames); 1 and 2 the over-estimated echo reference with the
// distortion model; other values a zero estimate.
//
// Threads: none inside; an estimator belongs to its post-processor's thread.
// Ownership: Create allocates, Free releases everything (null accepted). No
// pointer to the caller's arrays is kept.
// Errors: none reported. Create answers null for sizes outside what the
// post-processor uses (bins 2 to 513, fft_size 2 (bins - 1), frame 1 to
// fft_size) or when memory runs out. Operations on a null estimator do
// nothing.
#ifndef SRC_AECNS_ZEL_RESIDUAL_ECHO_ESTIMATOR_H_
#define SRC_AECNS_ZEL_RESIDUAL_ECHO_ESTIMATOR_H_

#include <stdint.h>

#include "src/common/spectrum_view.h"

struct ZelFft;
struct ZelNoiseEstimator;
struct ZelSpectralActivity;
struct ZelSuppressionGain;

constexpr int32_t kZelResidualMaxBins = 513;
constexpr int32_t kZelResidualMaxFft = 1024;
// Band edge points: 72 for 257 bins, 108 for 513.
constexpr int32_t kZelResidualMaxBandPoints = 108;

// The regression of the error power on the echo-estimate power per bin.
struct ZelEchoRegression {
  float C[kZelResidualMaxBins];   // smoothed covariance
  float A[kZelResidualMaxBins];   // smoothed |dY|, at least 1
  float Em[kZelResidualMaxBins];  // running mean of the error power
  float Ym[kZelResidualMaxBins];  // running mean of the echo-estimate power
  int32_t count;                  // frames updated since reset
  float R[kZelResidualMaxBins];   // last estimate
};

// The same per band, its last estimate before the count.
struct ZelBandEchoRegression {
  float C[kZelResidualMaxBins];
  float A[kZelResidualMaxBins];
  float Em[kZelResidualMaxBins];
  float Ym[kZelResidualMaxBins];
  float R_prev[kZelResidualMaxBins];  // last estimate
  int32_t count;                      // frames updated since reset
};

// The per-frame inputs. Spectra and powers hold |bins| values.
struct ZelResidualEchoInput {
  const ZelSpectrumView* far;      // X
  const ZelSpectrumView* capture;  // D
  const ZelSpectrumView* error;    // E
  const ZelSpectrumView* echo;     // Y
  const float* far_power;          // Px
  float far_presence;              // a_far, the far-end presence value
  const float* capture_power;      // Pd
  const float* error_power;        // Pe
  const float* echo_power;         // Py
  const float* noise;              // the post-processor's noise estimate
  const float* echo_block;         // |frame| samples of the echo estimate
  int32_t far_active;
};

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelResidualEchoEstimator {
  int32_t frame_count;
  int32_t frame;
  int32_t fft_size;
  int32_t bins;
  int32_t level;  // -1, 0, 1, 2
  int32_t early_phase;
  int32_t jitter;
  ZelEchoRegression bin_regression;
  ZelBandEchoRegression band_regression;
  ZelSpectralActivity* band_meter;
  int32_t far_prev;
  float beta;  // lower clamp factor of the band regression
  ZelSpectrumView cross_ed;
  ZelSpectrumView cross_xd;
  float psd_x[kZelResidualMaxBins];
  float psd_d[kZelResidualMaxBins];
  float psd_e[kZelResidualMaxBins];
  int32_t near_state;
  float xd_avg_min;
  float overdrive;
  float overdrive_smooth;
  float overdrive_curve[kZelResidualMaxBins];
  float fb_low_near;
  float fb_low_far;
  float fb_min;
  float fb_local_min;
  int32_t new_min;
  int32_t min_count;
  float* kth_scratch;
  ZelSuppressionGain* suppression;
  ZelSpectralActivity* post_meter;
  float level_res;
  float level_d;
  float level_e;
  float q;
  ZelNoiseEstimator* noise_b;  // type 4
  float A1[kZelResidualMaxBins];
  float A2[kZelResidualMaxBins];
  int32_t far_active_frames;
  float ref_smooth[kZelResidualMaxBins];
  float s_pe;
  float s_res;
  float s_noise;
  ZelNoiseEstimator* noise_a;  // type 2
  float mag_buf[kZelResidualMaxFft];
  float dist_buf[kZelResidualMaxFft];
  ZelFft* fft;
  ZelSpectrumView mag_spec;
  ZelSpectrumView dist_spec;
  int32_t b1000;
  int32_t b6000;
  int32_t rate;
  int32_t band_points;  // edge points of the band table
  int32_t band_edges[kZelResidualMaxBandPoints];
  // Per-frame scratch.
  float scratch[6][kZelResidualMaxBins];
};

ZelResidualEchoEstimator* ZelResidualEchoEstimator_Create(int32_t frame,
                                                          int32_t rate,
                                                          int32_t fft_size,
                                                          int32_t bins);
void ZelResidualEchoEstimator_Free(ZelResidualEchoEstimator* estimator);
// Clears the signal state; level, early_phase and jitter stay.
void ZelResidualEchoEstimator_Reset(ZelResidualEchoEstimator* estimator);
void ZelResidualEchoEstimator_SetLevel(ZelResidualEchoEstimator* estimator, int32_t level);
void ZelResidualEchoEstimator_SetEarlyPhase(ZelResidualEchoEstimator* estimator, int32_t flag);
void ZelResidualEchoEstimator_SetJitter(ZelResidualEchoEstimator* estimator, int32_t flag);
// q of the last frame; |out| untouched for a null estimator.
void ZelResidualEchoEstimator_GetResidualValue(const ZelResidualEchoEstimator* estimator,
                                               float* out);
// One frame; writes |bins| values of the residual echo power to |residual|.
void ZelResidualEchoEstimator_Process(ZelResidualEchoEstimator* estimator,
                                      const ZelResidualEchoInput* in,
                                      float* residual);

#endif  // SRC_AECNS_ZEL_RESIDUAL_ECHO_ESTIMATOR_H_
