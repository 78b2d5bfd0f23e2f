// BatchNorm, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/batch_norm_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

BatchNorm_sse2::BatchNorm_sse2() {
  // Set in the body, after BatchNorm's constructor, so this value is the one that stands.
  supports_packing = true;
}

BatchNorm_sse2::~BatchNorm_sse2() = default;

int BatchNorm_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  // The kernel receives the coefficients as bare pointers without a length, so the blob must pass
  // this check first.
  if (check_blob(bottom_top_blob) != 0)
    return -1;
  return elementwise::batch_norm<Blocks>(bottom_top_blob, static_cast<const float*>(mul_coeff.data),
                                         static_cast<const float*>(add_coeff.data));
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
