/*
 * Limits each value of a blob to a range, in place; load_param sets the bounds, and the defaults
 * turn infinities into the largest finite values.
 */
#include "nn_runtime/layer/clip.h"

#include <limits>

#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

Clip::Clip()
    : min_value(std::numeric_limits<float>::lowest()),
      max_value(std::numeric_limits<float>::max()) {
  single_blob_io = true;
  supports_in_place = true;
}

int Clip::load_param(const ParamDict& pd) {
  min_value = pd.get_float(0, std::numeric_limits<float>::lowest());
  max_value = pd.get_float(1, std::numeric_limits<float>::max());
  return 0;
}

int Clip::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++) {
      // The negated test is true for NaN as well, which a plain `<` would let through. With bounds
      // 0 and 6, −2 gives 0.
      if (!(x[i] >= min_value))
        x[i] = min_value;
      if (x[i] > max_value)
        x[i] = max_value;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
