// The arithmetic that turns an AI echo network's outputs into gains, shared
// by the six filters. Precision follows the trained models' reference: each
// routine says where it works in double precision; everything else is
// single precision.
#ifndef SRC_AIEC_INTERNAL_AIEC_GAINS_H_
#define SRC_AIEC_INTERNAL_AIEC_GAINS_H_

#include <stdint.h>

#include "src/common/spectrum_view.h"

namespace aiec {

// Bins of the 512-point members and first bin of the top quarter whose mean
// fills the bins above them (gains[192..255], B - B/4 - 1 to B - 2).
constexpr int kBins257 = 257;
constexpr int kTopQuarterFirst = 192;
constexpr int kTopQuarterCount = 64;
// PCEN entries of the 80m filters: 512 echo-estimate bins, then 512 error
// bins.
constexpr int kPcenEntries = 1024;

// c(z) = (|z|^2 / 4096 + 1e-12)^0.3: the square scaled in single precision,
// the sum and the power in double precision.
float CompressedMagnitude(float re, float im);

// Feature rows of the 105m and 95m networks, |row_length| values each:
// c(Y), c(X), c(E), c(Ŷ) of bins 0 .. bins-1, the rest of each row 0.
void CompressedFeatures(const ZelSpectrumView* capture,
                        const ZelSpectrumView* far,
                        const ZelSpectrumView* error,
                        const ZelSpectrumView* echo,
                        int bins,
                        int row_length,
                        float* features);

// The powers of an error bin E = er + i ei before and after a complex mask
// a + i b, in single precision: masked = |(a + i b) E|^2, error = |E|^2.
struct BinPowers {
  float masked;
  float error;
};
BinPowers ComplexMaskedPowers(float a, float b, float er, float ei);

// g = (sqrt(P) + 1e-10) / ((sqrt(Q) + 1e-10) + 1e-10) for the masked power P
// and the error power Q: sums in single precision, the division in double,
// clamped to [1e-10, 1]; a ratio that is not a number gives 1e-10.
float MaskedRatio(float masked_power, float error_power);

// r = g^((g - 1)^2 + 1) / g, clamped to [1e-10, 1] (not a number: 1e-10).
float PowerLawRatio(float g);

// sqrt(min(f^2 P, Q) / (Q + 1e-10)): the factor f applied to a bin of power
// P, never above the error's own level Q.
float LimitedGain(float factor, float masked_power, float error_power);

// The 105m per-frame value: 10 v clamped to [0, 1], 0 for not a number.
float ScaledValue105m(float v);

// The 95m_mdf smoothed frame factor s after a frame with model value v.
float SmoothedFactor95m(float v, float s);
// The 95m_mdf upper-band step F: 0.5 above 0.9, a ramp from 0 at 0.5, else 0.
float UpperStep95m(float v);
// Mean of gains[192..255], summed in single precision.
float TopQuarterMean(const float* gains);

// One frame of per-channel energy normalisation over kPcenEntries entries:
// updates the fast and slow averages with the magnitudes V, writes the PCEN
// magnitudes P = sqrt(V S^-0.3 + 2) - sqrt(2), S = fast + 1e-10 +
// (slow - fast) w, and ratio = P / V. An entry with V below the smallest
// normal float (a silent bin, e.g. no echo estimate) gets ratio 0, where a
// plain division would give 0/0: its spectrum is zero either way.
void Pcen(const float* weights,
          const float* magnitudes,
          float* fast,
          float* slow,
          float* pcen,
          float* ratio);

// The PCEN weight table of an 80m filter: kPcenEntries values, |head| of
// them known at the front of each half (echo-estimate entries 0.., error
// entries 512..), the others spread over [lo, hi] by a golden-ratio
// sequence, rounded to |decimals| places when decimals > 0.
struct PcenTableSpec {
  const float* echo_head;
  const float* error_head;
  int32_t head;
  float lo;
  float hi;
  int32_t decimals;
};
void BuildPcenWeights(const PcenTableSpec& spec, float* weights);

// A weight table built from |spec| when made (a class keeps it as a
// function-local static).
struct PcenWeights {
  explicit PcenWeights(const PcenTableSpec& spec) { BuildPcenWeights(spec, values); }
  float values[kPcenEntries];
};

}  // namespace aiec

#endif  // SRC_AIEC_INTERNAL_AIEC_GAINS_H_
