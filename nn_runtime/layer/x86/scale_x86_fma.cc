// Scale, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/scale_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

Scale_fma::Scale_fma() {
  supports_packing = true;
}

Scale_fma::~Scale_fma() = default;

int Scale_fma::forward_in_place(std::vector<Mat>& bottom_top_blobs, const NetOptions&) const {
  // The size test must come before entries 0 and 1 are indexed.
  if (bottom_top_blobs.size() < 2)
    return -1;
  Mat& blob = bottom_top_blobs[0];
  const Mat& factors = bottom_top_blobs[1];
  // The kernel gets bare pointers with no lengths, so the lists are checked against the blob
  // first; any failure becomes -1.
  if (check_lists(blob, factors) != 0)
    return -1;
  // A null bias pointer stands for bias_term 0.
  return elementwise::scale<Blocks>(
      blob, static_cast<const float*>(factors.data),
      bias_term != 0 ? static_cast<const float*>(bias_data.data) : nullptr);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
