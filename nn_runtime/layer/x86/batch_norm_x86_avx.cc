// BatchNorm, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/batch_norm_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

BatchNorm_avx::BatchNorm_avx() {
  // Assigned once the BatchNorm base is built, so it overrides what the base chose.
  supports_packing = true;
}

BatchNorm_avx::~BatchNorm_avx() = default;

int BatchNorm_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  // This must precede the kernel call: the coefficient pointers carry no count for the kernel to
  // compare with the blob.
  if (check_blob(bottom_top_blob) != 0)
    return -1;
  return elementwise::batch_norm<Blocks>(bottom_top_blob, static_cast<const float*>(mul_coeff.data),
                                         static_cast<const float*>(add_coeff.data));
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
