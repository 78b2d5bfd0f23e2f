// LayerNorm, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/layer_norm_x86.h"

#include "nn_runtime/layer/x86/internal/layer_norm_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

// Runs the shared normalising kernel in place with the FMA level's Blocks, after two early exits:
// success when leaves_unchanged holds, and -1 when checked_group_length returns 0.
LayerNorm_fma::LayerNorm_fma() {
  supports_packing = true;
}

LayerNorm_fma::~LayerNorm_fma() = default;

int LayerNorm_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  Mat& m = bottom_top_blob;
  if (leaves_unchanged(m))
    return 0;
  const int length = checked_group_length(m);
  if (length == 0)
    return -1;
  // The length passed here is nonzero. gamma and beta are handed over as float arrays when affine
  // is set, otherwise as null.
  layer_norm_kernel::normalise<Blocks>(m, length, eps,
                                       affine ? static_cast<const float*>(gamma.data) : nullptr,
                                       affine ? static_cast<const float*>(beta.data) : nullptr);
  return 0;
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
