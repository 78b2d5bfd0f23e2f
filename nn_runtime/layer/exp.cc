/*
 * Raises a base to a scaled and shifted input, in place. load_param fills the three parameters
 * through load_base_scale_shift before forward_in_place reads them.
 */
#include "nn_runtime/layer/exp.h"

#include <cmath>
#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

void load_base_scale_shift(const ParamDict& pd, float* base, float* scale, float* shift) {
  *base = pd.get_float(0, -1.f);
  *scale = pd.get_float(1, 1.f);
  *shift = pd.get_float(2, 0.f);
}

Exp::Exp() : base(-1.f), scale(1.f), shift(0.f) {
  single_blob_io = true;
  supports_in_place = true;
}

int Exp::load_param(const ParamDict& pd) {
  load_base_scale_shift(pd, &base, &scale, &shift);
  return 0;
}

int Exp::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  // Exactly −1 means e, never (−1)^t.
  const bool natural = base == -1.f;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++) {
      // With base 2, scale 3 and shift 1, x = 2 gives t = 7 and the result 128.
      const float t = scale * x[i] + shift;
      x[i] = natural ? std::exp(t) : std::pow(base, t);
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
