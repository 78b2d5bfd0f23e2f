// Adaptation steps shared by the two MDF filters (ZelLinearFilterMdf and
// ZelLinearFilterSmdf): partition norms, the gradient step, and the leak and
// residual-to-error estimates behind the per-bin learning rate. Private to
// src/aecns/.
#ifndef SRC_AECNS_INTERNAL_MDF_ADAPTATION_H_
#define SRC_AECNS_INTERNAL_MDF_ADAPTATION_H_

#include <stdint.h>

#include "src/common/spectrum_view.h"

// Partition norms n_k = sqrt(1e-10 + sum |W_k|^2) into |norms|; answers the
// first partition with the largest norm (equal norms keep the earliest) and
// its norm in |largest|.
int32_t ZelMdfPartitionNorms(const ZelSpectrumView* w,
                             int32_t partitions,
                             int32_t bins,
                             float* norms,
                             float* largest);

// W_k += rate * prop_k * conj(X_{k+1}) * E for k from the last partition
// down to 0: |x| holds partitions + 1 spectra, the newest first, so X_{k+1}
// is the spectrum that produced the error E of the previous block. The
// weights share no array with the spectra, the error or the rates.
void ZelMdfGradientStep(ZelSpectrumView* w,
                        const ZelSpectrumView* x,
                        const ZelSpectrumView* error_spectrum,
                        const float* rate,
                        const float* prop,
                        int32_t partitions,
                        int32_t bins);

// The smoothed echo-to-error correlation of an MDF filter.
struct ZelMdfLeak {
  float pey;  // 1 after reset
  float pyy;  // 1 after reset
};

// Updates the spectral averages |error_avg| (Eh) and |echo_avg| (Yh) with the
// block's |Rf| and |Yf| and the correlation terms with weight alpha =
// min(beta0 Syy, beta_max See') / See'; answers the leak estimate pey / pyy.
// |see_floored| is See' = max(See, 100 * 2N).
float ZelMdfUpdateLeak(ZelMdfLeak* leak,
                       float* error_avg,
                       float* echo_avg,
                       const float* rf,
                       const float* yf,
                       int32_t bins,
                       float spec_average,
                       float beta0,
                       float beta_max,
                       float echo_energy,
                       float see_floored);

// Residual-to-error ratio: max((2e-4 Sxx + 3 L Syy) / See', Sey^2 / (1 +
// See' Syy)), at most 0.3.
float ZelMdfResidualToError(float leak,
                            float far_energy,
                            float echo_energy,
                            float error_echo,
                            float see_floored);

// The numerator r of the learning rate of one bin.
inline float ZelMdfRateNumerator(float leak, float yf, float rf, float rer) {
  const float e = rf + 1.0f;
  const float r = leak * yf < 0.3f * e ? leak * yf : 0.3f * e;
  return 0.7f * r + 0.3f * e * rer;
}

#endif  // SRC_AECNS_INTERNAL_MDF_ADAPTATION_H_
