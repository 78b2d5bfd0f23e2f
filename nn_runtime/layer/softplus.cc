#include "nn_runtime/layer/softplus.h"

#include <cmath>
#include <cstddef>

namespace mirava {
namespace vexa {

Softplus::Softplus() {
  single_blob_io = true;
  supports_in_place = true;
}

int Softplus::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  // Above 20, ln(1 + eˣ) rounds to x (logf(expf(x) + 1) gives x itself up
  // to 88.72, where expf overflows to +∞).
  const float kLinearFrom = 20.f;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++)
      x[i] = x[i] > kLinearFrom ? x[i] : std::log(std::exp(x[i]) + 1.f);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
