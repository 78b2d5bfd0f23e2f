// ZelBarkBands: maps FFT bins to a few bands spaced evenly on a Bark-like
// scale, z(f) = 13.1 atan(0.00074 f) + 2.24 atan(1.85e-8 f^2) + 0.0001 f, and
// back, each bin shared between its two neighbouring bands with linear
// weights that sum to 1. The post-processor uses 2 bands, the suppression
// gain 24.
//
//   ZelBarkBands* bands = ZelBarkBands_Create(24, 16000, 257);
//   ZelBarkBands_BinsToBands(bands, bin_power, band_power);   // 24 values
//   ZelBarkBands_BandsToBins(bands, band_gain, bin_gain);     // 257 values
//
// Bins above the top of the scale (half the sample rate) belong to no band:
// they add nothing to the bands and come back as 0.
//
// Threads: a map is never written after creation; any thread may read it.
// Ownership: Create allocates, Free releases (null accepted).
// Errors: Create answers null when memory runs out or for fewer than 2
// bands, a sample rate below 2 or fewer than 1 bin; the mapping functions do
// nothing for a null map.
#ifndef SRC_COMMON_ZEL_BARK_BANDS_H_
#define SRC_COMMON_ZEL_BARK_BANDS_H_

#include <stdint.h>

struct ZelBarkBands {
  int32_t* low_band;   // bin_count: lower neighbouring band of each bin
  int32_t* high_band;  // bin_count: low_band + 1
  float* low_weight;   // bin_count
  float* high_weight;  // bin_count: 1 - low_weight for bins on the scale
  // band_count: 1 / (sum of the weights landing in the band); +infinity for
  // a band no bin reaches.
  float* band_norm;
  int32_t band_count;
  int32_t bin_count;
};

ZelBarkBands* ZelBarkBands_Create(int32_t band_count, int32_t sample_rate, int32_t bin_count);
void ZelBarkBands_Free(ZelBarkBands* bands);

// band_values[b] = sum over bins of value times the bin's weight for band b
// (band_norm is not applied).
void ZelBarkBands_BinsToBands(const ZelBarkBands* bands,
                              const float* bin_values,
                              float* band_values);
// bin_values[i] = low_weight[i] band[low_band[i]] + high_weight[i] band[high_band[i]].
void ZelBarkBands_BandsToBins(const ZelBarkBands* bands,
                              const float* band_values,
                              float* bin_values);

#endif  // SRC_COMMON_ZEL_BARK_BANDS_H_
