// The K-weighting of loudness measurement (a high-frequency shelf of about
// +4 dB above 1.7 kHz and a high-pass near 38 Hz) as one fourth-order
// section for a given sample rate.
#ifndef SRC_AGC_INTERNAL_K_WEIGHTING_H_
#define SRC_AGC_INTERNAL_K_WEIGHTING_H_

#include <stdint.h>

struct ZelKWeighting {
  float b[5];  // numerator
  float a[5];  // denominator, a[0] = 1
};

// The filter for |sample_rate| (> 0): designed from its analogue prototype
// by the bilinear transform, except at 48000 Hz, where the published
// single-precision coefficients are used as they are.
ZelKWeighting ZelKWeighting_ForRate(int32_t sample_rate);
// The bilinear design alone, for any rate (> 0).
ZelKWeighting ZelKWeighting_Design(int32_t sample_rate);

#endif  // SRC_AGC_INTERNAL_K_WEIGHTING_H_
