// ZelLinearFilterAmdf: the adaptive linear echo filter of linear filter type 1,
// a partitioned-block frequency-domain Kalman filter. It models the echo path
// from the far end (playout) to the capture as 20 partitions of one block
// each (100 ms), and per block outputs the error (capture minus estimated
// echo) and the estimated echo.
//
//   ZelLinearFilterAmdf* filter = ZelLinearFilterAmdf_Create(80);  // 16 kHz
//   ZelLinearFilterAmdf_Process(filter, capture, far, error, echo);  // per 5 ms
//   int32_t delay = ZelLinearFilterAmdf_GetDelay(filter);  // bulk delay, samples
//   ZelLinearFilterAmdf_Free(filter);
//
// Blocks are N = 80 samples at 16 kHz or 160 at 32 kHz (5 ms), floats on the
// 16-bit scale; the far block is the far end already aligned with the
// capture, the capture block is as captured. Internally the filter works on
// pre-emphasised signals and de-emphasises its outputs.
//
// Threads: none inside; a filter belongs to the thread that runs its core.
// Ownership: Create allocates, Free releases everything (null accepted). The
// filter keeps no pointer to the caller's blocks.
// Errors: none reported. Create answers null for a block outside 1 to 160,
// or whose double the FFT refuses, or when memory runs out. Numeric
// trouble is caught by the divergence guard: a block with a non-finite,
// negative or runaway energy gets a silent error output (and its capture,
// non-finite samples as 0, as the echo output), and the filter
// resets (logging event 6) once the divergence score reaches 50; a NaN or an
// infinity in either input resets it at once. Operations on a null filter do
// nothing.
//
// Departures from the documented behaviour: the divergence guard's two,
// written in internal/linear_filter_blocks.h.
#ifndef SRC_AECNS_ZEL_LINEAR_FILTER_AMDF_H_
#define SRC_AECNS_ZEL_LINEAR_FILTER_AMDF_H_

#include <stdint.h>

#include "src/aecns/internal/linear_filter_blocks.h"
#include "src/common/spectrum_view.h"

struct ZelFft;
struct ZelSpectralActivity;

constexpr int32_t kZelAmdfPartitions = 20;
// Largest block (160 samples, 32 kHz): every buffer has this capacity.
constexpr int32_t kZelAmdfMaxBlock = 160;

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelLinearFilterAmdf {
  int32_t block;             // N
  int32_t fft_size;          // 2N
  int32_t bins;              // N + 1
  int32_t partitions;        // M = 20
  int32_t block_count;       // blocks since the last reset
  int32_t active_total;      // blocks with activity >= 0.3 since the last reset
  int32_t active_in_period;  // the same within the current period
  int32_t period;            // 3000 blocks
  int32_t full_step_blocks;  // 300
  int32_t divergence_count;
  int32_t bypass;                         // 1 while the output is the unprocessed capture block
  ZelRealBuffer near;                     // 2N: pre-emphasised capture, previous then current block
  ZelRealBuffer far;                      // 2N: pre-emphasised far end, previous then current block
  ZelRealBuffer echo;                     // 2N: inverse transform of Y
  ZelRealBuffer error;                    // 2N: N zeros, then the error block
  ZelRealBuffer scratch;                  // 2N: constraint work buffer
  ZelSpectrumView error_spectrum;         // E
  ZelSpectrumView echo_spectrum;          // Y
  ZelSpectrumView X[kZelAmdfPartitions];  // far-end spectra, X[0] newest
  ZelSpectrumView W[kZelAmdfPartitions];  // filter coefficients
  float transition;                       // A^2 = 0.998001
  ZelRealBuffer far_power[kZelAmdfPartitions];  // |X_k|^2, shifted with X
  ZelRealBuffer error_power_smooth;             // smoothed |E|^2, 1e-4 after reset
  ZelRealBuffer error_power;                    // |E|^2
  ZelRealBuffer echo_power;                     // |Y|^2 + 1e-10
  ZelRealBuffer P[kZelAmdfPartitions];          // state uncertainty, 20 after reset
  ZelRealBuffer innovation_power;               // Kalman gain denominator
  ZelSpectrumView posterior_spectrum;
  float far_memory;
  float near_memory;
  float error_memory;
  float echo_memory;
  float preemphasis;           // 0.9
  int32_t dominant_partition;  // partition with the most coefficient energy
  ZelSpectralActivity* activity;
  int32_t near_muted_count;  // consecutive quiet capture blocks
  ZelFft* fft;
  // Per-block work: the sum G over the partitions of the Kalman gains.
  ZelRealBuffer gain_sum;
};

ZelLinearFilterAmdf* ZelLinearFilterAmdf_Create(int32_t block);
void ZelLinearFilterAmdf_Free(ZelLinearFilterAmdf* filter);
// Back to the state after Create.
void ZelLinearFilterAmdf_Reset(ZelLinearFilterAmdf* filter);
// One block of N samples in |capture| and |far|; writes N samples to
// |out_error| and |out_echo|. Always 0.
int32_t ZelLinearFilterAmdf_Process(ZelLinearFilterAmdf* filter,
                                    const float* capture,
                                    const float* far,
                                    float* out_error,
                                    float* out_echo);
// Bulk delay in samples: N times the partition with the most coefficient
// energy; 0 right after a reset, and 19 N after a block with an all-zero
// filter (a later partition wins a tie); 0 for null.
int32_t ZelLinearFilterAmdf_GetDelay(const ZelLinearFilterAmdf* filter);

#endif  // SRC_AECNS_ZEL_LINEAR_FILTER_AMDF_H_
