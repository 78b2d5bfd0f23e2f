#include "src/aecns/internal/mdf_adaptation.h"

#include <float.h>
#include <math.h>

#include <algorithm>

int32_t ZelMdfPartitionNorms(const ZelSpectrumView* w,
                             int32_t partitions,
                             int32_t bins,
                             float* norms,
                             float* largest) {
  int32_t dominant = 0;
  float maximum = 1e-10f;
  for (int32_t k = 0; k < partitions; ++k) {
    float energy = 1e-10f;
    for (int32_t i = 0; i < bins; ++i)
      energy += w[k].real[i] * w[k].real[i] + w[k].imag[i] * w[k].imag[i];
    norms[k] = sqrtf(energy);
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
  const float* e_re = error_spectrum->real;
  const float* e_im = error_spectrum->imag;
  for (int32_t k = partitions - 1; k >= 0; --k) {
    const float* x_re = x[k + 1].real;
    const float* x_im = x[k + 1].imag;
    float* w_re = w[k].real;
    float* w_im = w[k].imag;
    for (int32_t i = 0; i < bins; ++i) {
      const float step = rate[i] * prop[k];
      w_re[i] += step * (x_re[i] * e_re[i] + x_im[i] * e_im[i]);
      w_im[i] += step * (x_re[i] * e_im[i] - x_im[i] * e_re[i]);
    }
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
  float pey = 1.0f;
  float pyy = 1.0f;
  for (int32_t i = bins - 1; i >= 0; --i) {
    const float de = rf[i] - error_avg[i];
    const float dy = yf[i] - echo_avg[i];
    pey += de * dy;
    pyy += dy * dy;
    error_avg[i] = spec_average * rf[i] + (1.0f - spec_average) * error_avg[i];
    echo_avg[i] = spec_average * yf[i] + (1.0f - spec_average) * echo_avg[i];
  }
  const float alpha = std::min(beta0 * echo_energy, beta_max * see_floored) / see_floored;
  const float root = pyy < FLT_MIN ? 0.0f : sqrtf(pyy);
  leak->pey = alpha * pey / root + (1.0f - alpha) * leak->pey;
  leak->pyy = alpha * root + (1.0f - alpha) * leak->pyy;
  leak->pyy = std::max(leak->pyy, 1.0f);
  leak->pey = std::min(std::max(leak->pey, 0.005f * leak->pyy), leak->pyy);
  return leak->pey / leak->pyy;
}

float ZelMdfResidualToError(float leak,
                            float far_energy,
                            float echo_energy,
                            float error_echo,
                            float see_floored) {
  const float linear = (2e-4f * far_energy + 3.0f * leak * echo_energy) / see_floored;
  const float correlated = error_echo * error_echo / (1.0f + see_floored * echo_energy);
  return std::min(std::max(linear, correlated), 0.3f);
}
