#include "nn_runtime/layer/threshold.h"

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
  for (int q = 0; q < m.c; q++) {
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    // A compare and a select: the loop vectorises.
    for (size_t i = 0; i < n; i++)
      x[i] = cutoff < x[i] ? 1.f : 0.f;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
