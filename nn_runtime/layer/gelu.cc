/*
 * Runs one of two GELU formulas over every stored value and overwrites it; the flag from
 * load_param is tested once per channel, outside the inner loops.
 */
#include "nn_runtime/layer/gelu.h"

#include <cmath>
#include <cstddef>

#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

float gelu_tanh_value(float x) {
  float a = x * x;
  a = a * 0.044715f;
  a = a * x;
  a = a + x;
  a = a * 0.7978845f;
  const float t = std::tanh(a);
  return (t + 1.f) * (x * 0.5f);
}

float gelu_erfc_value(float x) {
  // For strongly negative x, erfc gives the tiny tail directly, where 1 + erf would cancel to
  // zero.
  return std::erfc(x * -0.70710677f) * (x * 0.5f);
}

GELU::GELU() : tanh_approx(0) {
  single_blob_io = true;
  supports_in_place = true;
}

int GELU::load_param(const ParamDict& pd) {
  tanh_approx = pd.get_int(0, 0);
  return 0;
}

int GELU::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  Mat& m = bottom_top_blob;
  // Packed lanes count as separate scalars; the gap after a channel is left out.
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d * m.packing;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep * m.packing;
    if (tanh_approx) {
      for (size_t i = 0; i < n; i++)
        x[i] = gelu_tanh_value(x[i]);
    } else {
      for (size_t i = 0; i < n; i++)
        x[i] = gelu_erfc_value(x[i]);
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
