// BatchNorm, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/batch_norm_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

BatchNorm_fma::BatchNorm_fma() {
  // Runs after the base constructor, so packed blobs stay enabled for this class.
  supports_packing = true;
}

BatchNorm_fma::~BatchNorm_fma() = default;

int BatchNorm_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  // On refusal the kernel is not run; it could not detect a mismatch itself, having only raw
  // coefficient pointers.
  if (check_blob(bottom_top_blob) != 0)
    return -1;
  return elementwise::batch_norm<Blocks>(bottom_top_blob, static_cast<const float*>(mul_coeff.data),
                                         static_cast<const float*>(add_coeff.data));
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
