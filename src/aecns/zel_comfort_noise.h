// ZelComfortNoise: two random-phase spectra per frame that the echo and noise
// post-processor can mix into the bins it suppressed: one shaped like the
// background-noise floor of the frame's power spectrum, one flat at the mean
// level of the upper half of that floor. The floor is tracked on 64 uniform
// bands (65 edge points) as a minimum that rises by 0.02 % per frame while
// the signal stays above it.
//
//   ZelComfortNoise* comfort = ZelComfortNoise_Create(257);
//   float flat = ZelComfortNoise_Process(comfort, power, 257, &shaped, &flat_spectrum);
//   ZelComfortNoise_Free(comfort);
//
// The phases come from a seeded linear congruential generator: after every
// reset (and creation) the same input gives the same noise.
//
// Threads: none inside; an object belongs to the thread of its core.
// Ownership: Create allocates one block (releasable with free() or Free,
// null accepted); the output spectra belong to the caller.
// Errors: none reported. Create answers null when memory runs out or for bins
// other than 257 and 513. Process does nothing and answers 0 for a null
// object, a bin count other than the object's, or an output spectrum with
// fewer bins.
#ifndef SRC_AECNS_ZEL_COMFORT_NOISE_H_
#define SRC_AECNS_ZEL_COMFORT_NOISE_H_

#include <stdint.h>

#include "src/common/spectrum_view.h"

constexpr int32_t kZelComfortBands = 64;

// Read it only through the functions below; the layout is shown for
// debugging and tests.
struct ZelComfortNoise {
  int32_t bins;                          // 257 or 513
  int32_t seed;                          // 42 after creation and reset
  float smoothed[kZelComfortBands + 1];  // smoothed band powers at the edge points
  float floor[kZelComfortBands + 1];     // tracked minima, 1e6 after reset
  float floor_max;                       // (10^(-5.7250614/20) * bins)^2
  float floor_min;                       // (10^(-90.309/20) * bins)^2
};

ZelComfortNoise* ZelComfortNoise_Create(int32_t bins);
void ZelComfortNoise_Free(ZelComfortNoise* comfort);
void ZelComfortNoise_Reset(ZelComfortNoise* comfort);
// |power|: the frame's power spectrum of |bins| values. Writes |bins| values
// of both arrays of |shaped| and |flat|; answers the flat magnitude.
float ZelComfortNoise_Process(ZelComfortNoise* comfort,
                              const float* power,
                              int32_t bins,
                              ZelSpectrumView* shaped,
                              ZelSpectrumView* flat);

#endif  // SRC_AECNS_ZEL_COMFORT_NOISE_H_
