// ZelLinearFilterSmdf: the adaptive linear echo filter of linear filter type
// 2, a two-path multidelay block frequency-domain filter of 25 partitions
// (100 ms). A background filter adapts by a normalised gradient with
// uniform partition weights; a foreground copy produces the reference
// error. When the background proves better it is copied into the
// foreground; when the foreground proves better the background is reset to
// it, with a crossfade of the two echo estimates over the block.
//
//   ZelLinearFilterSmdf* filter = ZelLinearFilterSmdf_Create(64, 16000);
//   ZelLinearFilterSmdf_Process(filter, capture, far, error, echo);  // per 4 ms
//   int32_t delay = ZelLinearFilterSmdf_GetDelay(filter);  // bulk delay, samples
//   ZelLinearFilterSmdf_Free(filter);
//
// Blocks are N = 64 samples at 16 kHz or 128 at 32 kHz (4 ms), floats on the
// 16-bit scale; the capture block is high-pass filtered by the caller, the
// far block is aligned with it. The echo output is the capture block minus
// the error output, sample by sample.
//
// Threads: none inside; a filter belongs to the thread that runs its core.
// Ownership: Create allocates, Free releases everything (null accepted). The
// filter keeps no pointer to the caller's blocks.
// Errors: none reported. Create answers null for a block outside 1 to 128,
// or whose double the FFT refuses, a rate below 1 Hz, or when memory
// runs out. The divergence guard silences the error output of a block with a
// non-finite, negative or runaway energy (the echo output is then the
// capture, non-finite samples as 0) and resets the filter (without a
// log line) once its score reaches 50; a NaN or an infinity in either input
// resets it at once. Operations on a null filter do nothing.
//
// Departures from the documented behaviour: the divergence guard's two,
// written in internal/linear_filter_blocks.h.
#ifndef SRC_AECNS_ZEL_LINEAR_FILTER_SMDF_H_
#define SRC_AECNS_ZEL_LINEAR_FILTER_SMDF_H_

#include <stdint.h>

#include "src/aecns/internal/linear_filter_blocks.h"
#include "src/aecns/internal/mdf_adaptation.h"
#include "src/common/spectrum_view.h"

struct ZelFft;

constexpr int32_t kZelSmdfPartitions = 25;
// Largest block (128 samples, 32 kHz): every buffer has this capacity.
constexpr int32_t kZelSmdfMaxBlock = 128;

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelLinearFilterSmdf {
  int32_t block;       // N
  int32_t fft_size;    // 2N
  int32_t bins;        // N + 1
  int32_t partitions;  // 25
  float spec_average;  // N / rate
  float beta0;         // 2N / rate
  float beta_max;      // 0.5 N / rate
  float preemphasis;   // 0.9
  float rate_scale;    // 1.0
  ZelFft* fft;
  int32_t block_count;  // blocks since reset
  int32_t divergence_count;
  float sum_adapt;                            // accumulated start-up adaptation, 0 after reset
  int32_t adapted;                            // 1 once the normal learning rate applies
  float edge_ratio;                           // min(energy of W_0, of W_24) / (largest energy + 1)
  ZelRealBuffer near;                         // pre-emphasised capture block (N used)
  ZelRealBuffer far;                          // 2N: previous and current pre-emphasised far block
  ZelRealBuffer background_echo;              // 2N
  ZelRealBuffer foreground_echo;              // 2N
  ZelRealBuffer error;                        // 2N
  ZelRealBuffer scratch;                      // 2N
  ZelSpectrumView error_spectrum;             // E of the last block, for the next update
  ZelSpectrumView echo_spectrum;              // Y of the last block
  ZelSpectrumView X[kZelSmdfPartitions + 1];  // far-end spectra, X[0] newest
  ZelSpectrumView W[kZelSmdfPartitions];      // background (adaptive) coefficients
  ZelSpectrumView F[kZelSmdfPartitions];      // foreground coefficients
  ZelRealBuffer error_avg;                    // Eh
  ZelRealBuffer echo_avg;                     // Yh
  ZelRealBuffer far_power;                    // smoothed far power per bin
  float prop[kZelSmdfPartitions];             // 1/25 each
  ZelRealBuffer rate;                         // per-bin learning rate, 1 after reset
  ZelMdfLeak leak;                            // pey, pyy
  float far_memory;
  float near_memory;
  float error_memory;
  int32_t dominant_partition;
  ZelRealBuffer window;  // 2N: Hann window of the swap crossfade
  float error_energy_avg;
  float near_energy_avg;
  float fore_energy_avg;
};

ZelLinearFilterSmdf* ZelLinearFilterSmdf_Create(int32_t block, int32_t sample_rate);
void ZelLinearFilterSmdf_Free(ZelLinearFilterSmdf* filter);
void ZelLinearFilterSmdf_Reset(ZelLinearFilterSmdf* filter);
// One block of N samples in |capture| and |far|; writes N samples to
// |out_error| and |out_echo|. Always 0.
int32_t ZelLinearFilterSmdf_Process(ZelLinearFilterSmdf* filter,
                                    const float* capture,
                                    const float* far,
                                    float* out_error,
                                    float* out_echo);
// Bulk delay in samples: N times the first background partition with the
// largest norm (0 after a reset); 0 for null.
int32_t ZelLinearFilterSmdf_GetDelay(const ZelLinearFilterSmdf* filter);

#endif  // SRC_AECNS_ZEL_LINEAR_FILTER_SMDF_H_
