#include "nn_runtime/layer/log.h"

#include <cmath>
#include "nn_runtime/layer/exp.h"

namespace mirava {
namespace vexa {

Log::Log() : base(-1.f), scale(1.f), shift(0.f) {
  single_blob_io = true;
  supports_in_place = true;
}

int Log::load_param(const ParamDict& pd) {
  load_base_scale_shift(pd, &base, &scale, &shift);
  return 0;
}

int Log::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t n = static_cast<size_t>(m.w) * m.h * m.d;
  const bool natural = base == -1.f;
  // Another base: ln t times 1 / ln base, the factor formed once per call
  // (base 1 makes it infinite).
  const float factor = natural ? 1.f : 1.f / std::log(base);
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < n; i++) {
      const float t = std::log(scale * x[i] + shift);
      x[i] = natural ? t : t * factor;
    }
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
