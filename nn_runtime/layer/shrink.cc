/*
 * Shifts values outside a threshold band by a fixed bias, in place, using the two parameters from
 * load_param.
 */
#include "nn_runtime/layer/shrink.h"

#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

Shrink::Shrink() : bias(0.f), threshold(0.5f) {
  single_blob_io = true;
  supports_in_place = true;
}

int Shrink::load_param(const ParamDict& pd) {
  bias = pd.get_float(0, 0.f);
  threshold = pd.get_float(1, 0.5f);
  return 0;
}

int Shrink::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++) {
      // With bias 0.5 and threshold 1, −3 becomes −2.5, 3 becomes 2.5 and 1 stays; a value moves
      // at most once.
      if (x[i] < -threshold)
        x[i] = x[i] + bias;
      else if (x[i] > threshold)
        x[i] = x[i] - bias;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
