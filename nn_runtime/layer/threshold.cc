#include "nn_runtime/layer/threshold.h"

#include <emmintrin.h>

#include "nn_runtime/param_dict.h"

namespace mirava {
namespace vexa {

Threshold::Threshold() : cutoff(0.f) {
  single_blob_io = true;
  supports_in_place = true;
}

int Threshold::load_param(const ParamDict& pd) {
  cutoff = pd.get_float(0, 0.f);
  return 0;
}

int Threshold::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  // A compare and a select, four values at a time (this one class serves
  // every processor): the all-ones mask of cutoff < x ANDed with 1.0. A NaN
  // compares false and becomes 0.
  const __m128 kCutoff = _mm_set1_ps(cutoff);
  const __m128 kOne = _mm_set1_ps(1.f);
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
      _mm_storeu_ps(x + i, _mm_and_ps(_mm_cmplt_ps(kCutoff, _mm_loadu_ps(x + i)), kOne));
    for (; i < n; i++)
      x[i] = cutoff < x[i] ? 1.f : 0.f;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
