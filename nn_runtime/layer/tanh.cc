/*
 * Overwrites the blob's values with their hyperbolic tangents, one channel after another.
 */
#include "nn_runtime/layer/tanh.h"

#include <cmath>
#include <cstddef>

namespace mirava {
namespace vexa {

TanH::TanH() {
  single_blob_io = true;
  supports_in_place = true;
}

int TanH::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  const Mat& m = bottom_top_blob;
  const size_t count = static_cast<size_t>(m.w) * m.h * m.d;
  if (m.c <= 0 || m.w <= 0 || m.h <= 0 || m.d <= 0)
    return 0;
  for (int q = 0; q < m.c; q++) {
    // cstep can exceed count, so each channel's start is computed from q instead of carrying the
    // pointer on.
    float* x = static_cast<float*>(m.data) + q * m.cstep;
    for (size_t i = 0; i < count; i++)
      x[i] = std::tanh(x[i]);
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
