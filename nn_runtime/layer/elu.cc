/*
 * Applies the exponential linear unit in place, channel by channel, rewriting only the negative
 * values.
 */
#include "nn_runtime/layer/elu.h"

#include <cmath>
#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

ELU::ELU() : alpha(0.1f) {
  single_blob_io = true;
  supports_in_place = true;
}

int ELU::load_param(const ParamDict& pd) {
  alpha = pd.get_float(0, 0.1f);
  return 0;
}

int ELU::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++) {
      // Zero, positive values and NaN fail this test and stay as they are. With alpha 0.1, -1
      // becomes about -0.063.
      if (x[i] < 0.f)
        x[i] = (std::exp(x[i]) - 1.f) * alpha;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
