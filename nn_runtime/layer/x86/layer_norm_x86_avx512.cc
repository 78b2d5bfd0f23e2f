// LayerNorm, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/layer_norm_x86.h"

#include "nn_runtime/layer/x86/internal/layer_norm_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// Normalises a blob in place through the shared kernel, instantiated with this level's Blocks. A
// blob that leaves_unchanged accepts returns 0 untouched, and a group length of 0 becomes the
// error -1 before any value is written.
LayerNorm_avx512::LayerNorm_avx512() {
  supports_packing = true;
}

LayerNorm_avx512::~LayerNorm_avx512() = default;

int LayerNorm_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  Mat& m = bottom_top_blob;
  if (leaves_unchanged(m))
    return 0;
  const int length = checked_group_length(m);
  if (length == 0)
    return -1;
  // Without affine both pointers are null, so gamma and beta are not read here.
  layer_norm_kernel::normalise<Blocks>(m, length, eps,
                                       affine ? static_cast<const float*>(gamma.data) : nullptr,
                                       affine ? static_cast<const float*>(beta.data) : nullptr);
  return 0;
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
