#include "nn_runtime/layer/bnll.h"

#include <cmath>

namespace mirava {
namespace vexa {

// ln(e^x + 1) in float steps: for x below about −16.6 the sum rounds to 1,
// so −100 gives exactly 0 (and 100 exactly 100).
float bnll_scalar(float x) {
  return x > 0.f ? std::log(std::exp(-x) + 1.f) + x : std::log(std::exp(x) + 1.f);
}

BNLL::BNLL() {
  single_blob_io = true;
  supports_in_place = true;
}

int BNLL::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++)
      x[i] = bnll_scalar(x[i]);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
