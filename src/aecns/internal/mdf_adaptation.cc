/*
 * Computes the quantities that steer the MDF filters' adaptation and applies the weight update
 * itself. The leak estimate from ZelMdfUpdateLeak is an input of ZelMdfResidualToError, so it has
 * to be computed first. Nothing is remembered here: the caller keeps the spectral averages and
 * leak terms from block to block.
 */
#include "src/aecns/internal/mdf_adaptation.h"

#include <float.h>
#include <math.h>

#include <algorithm>

#include "src/common/internal/vector_loops.h"
#if ZEL_DSP_AVX
#include "src/common/x86/vector_loops_avx.h"
#endif

int32_t ZelMdfPartitionNorms(const ZelSpectrumView* w,
                             int32_t partitions,
                             int32_t bins,
                             float* norms,
                             float* largest) {
  int32_t dominant = 0;
  // Every finite norm is at least sqrt(1e-10) = 1e-5, above this start, so an all-zero filter
  // answers partition 0 with 1e-5. NaN norms never win the comparison.
  float maximum = 1e-10f;
  // Four partitions' sums side by side, each in the order of the bins, so
  // that four additions are under way at a time instead of one.
  int32_t k = 0;
  for (; k + 4 <= partitions; k += 4) {
    float energy[4] = {1e-10f, 1e-10f, 1e-10f, 1e-10f};
    for (int32_t i = 0; i < bins; ++i) {
#pragma GCC unroll 4
      for (int32_t j = 0; j < 4; ++j) {
        const ZelSpectrumView& v = w[k + j];
        energy[j] += v.real[i] * v.real[i] + v.imag[i] * v.imag[i];
      }
    }
    for (int32_t j = 0; j < 4; ++j)
      norms[k + j] = sqrtf(energy[j]);
  }
  // Takes the partitions left over from the groups of four: with 10, these are 8 and 9.
  for (; k < partitions; ++k) {
    float energy = 1e-10f;
    for (int32_t i = 0; i < bins; ++i)
      energy += w[k].real[i] * w[k].real[i] + w[k].imag[i] * w[k].imag[i];
    norms[k] = sqrtf(energy);
  }
  for (k = 0; k < partitions; ++k) {
    // Strictly greater: equal norms keep the earliest partition.
    if (norms[k] > maximum) {
      maximum = norms[k];
      dominant = k;
    }
  }
  *largest = maximum;
  return dominant;
}

void ZelMdfGradientStep(ZelSpectrumView* w,
                        const ZelSpectrumView* x,
                        const ZelSpectrumView* error_spectrum,
                        const float* rate,
                        const float* prop,
                        int32_t partitions,
                        int32_t bins) {
  for (int32_t k = partitions - 1; k >= 0; --k) {
#if ZEL_DSP_AVX
    // The build flag only compiles the AVX loop in; the processor is asked at run time, and
    // without AVX the baseline loop does the same step.
    if (ZelCpuHasAvx()) {
      zel_vector_loops::avx::PartitionStep(w[k].real, w[k].imag, x[k + 1].real, x[k + 1].imag,
                                           error_spectrum->real, error_spectrum->imag, rate,
                                           prop[k], bins);
      continue;
    }
#endif
    zel_vector_loops::PartitionStep<zel_vector_loops::Baseline>(
        w[k].real, w[k].imag, x[k + 1].real, x[k + 1].imag, error_spectrum->real,
        error_spectrum->imag, rate, prop[k], bins);
  }
}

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
                       float see_floored) {
  // Starting both sums at 1 keeps pyy at least 1 for finite input, so the division by its root
  // below never meets zero.
  float pey = 1.0f;
  float pyy = 1.0f;
  for (int32_t i = bins - 1; i >= 0; --i) {
    // Deviations are taken from the old averages, so this must precede their update. With rf 10,
    // average 6 and spec_average 0.25, de is 4 and the average then moves to 7.
    const float de = rf[i] - error_avg[i];
    const float dy = yf[i] - echo_avg[i];
    pey += de * dy;
    pyy += dy * dy;
    error_avg[i] = spec_average * rf[i] + (1.0f - spec_average) * error_avg[i];
    echo_avg[i] = spec_average * yf[i] + (1.0f - spec_average) * echo_avg[i];
  }
  // The weight grows with the echo-to-error ratio up to beta_max; a block without echo gives 0 and
  // leaves the leak terms as they were.
  const float alpha = std::min(beta0 * echo_energy, beta_max * see_floored) / see_floored;
  const float root = pyy < FLT_MIN ? 0.0f : sqrtf(pyy);
  // Both terms are divided by the same root, which leaves their ratio at pey / pyy for the block.
  leak->pey = alpha * pey / root + (1.0f - alpha) * leak->pey;
  leak->pyy = alpha * root + (1.0f - alpha) * leak->pyy;
  leak->pyy = std::max(leak->pyy, 1.0f);
  // Needs pyy already floored, and holds the leak within 0.005 to 1: pey 3 and pyy 0.5 become 1
  // and 1.
  leak->pey = std::min(std::max(leak->pey, 0.005f * leak->pyy), leak->pyy);
  return leak->pey / leak->pyy;
}

float ZelMdfResidualToError(float leak,
                            float far_energy,
                            float echo_energy,
                            float error_echo,
                            float see_floored) {
  const float linear = (2e-4f * far_energy + 3.0f * leak * echo_energy) / see_floored;
  // Close to the squared correlation of error and echo; the added 1 keeps a zero echo energy from
  // dividing by zero. With both energies 1e6 and 1e5 and error_echo 1e5, it is about 0.1.
  const float correlated = error_echo * error_echo / (1.0f + see_floored * echo_energy);
  return std::min(std::max(linear, correlated), 0.3f);
}
