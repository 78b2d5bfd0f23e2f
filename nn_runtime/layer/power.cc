/*
 * Rewrites each value of a blob through std::pow, using the three factors that load_param stores.
 * Absent parameters give (1 · x + 0)^1, which leaves the values unchanged.
 */
#include "nn_runtime/layer/power.h"

#include <cmath>
#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

Power::Power() : power(1.f), scale(1.f), shift(0.f) {
  single_blob_io = true;
  supports_in_place = true;
}

int Power::load_param(const ParamDict& pd) {
  power = pd.get_float(0, 1.f);
  scale = pd.get_float(1, 1.f);
  shift = pd.get_float(2, 0.f);
  return 0;
}

int Power::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++)
      x[i] = std::pow(scale * x[i] + shift, power);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
