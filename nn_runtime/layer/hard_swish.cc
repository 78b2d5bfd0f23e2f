#include "nn_runtime/layer/hard_swish.h"

#include "nn_runtime/layer/hard_sigmoid.h"

namespace mirava {
namespace vexa {

HardSwish::HardSwish() : alpha(0.2f), beta(0.5f), lower(-2.5f), upper(2.5f) {
  single_blob_io = true;
  supports_in_place = true;
}

int HardSwish::load_param(const ParamDict& pd) {
  load_hard_line_params(pd, &alpha, &beta, &lower, &upper);
  return 0;
}

int HardSwish::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  // Every value of a 4-D channel, not only its first w·h.
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++) {
      // A negative alpha turns the line round, as in HardSigmoid.
      const bool zero = alpha < 0.f ? !(x[i] < lower) : !(x[i] >= lower);
      const bool one = alpha < 0.f ? x[i] < upper : x[i] > upper;
      if (zero)
        x[i] = 0.f;
      else if (!one)
        x[i] = (alpha * x[i] + beta) * x[i];
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
