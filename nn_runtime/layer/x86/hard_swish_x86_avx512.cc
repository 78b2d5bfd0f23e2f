// HardSwish, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/hard_swish_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// Multiplies x in place by the line alpha * x + beta limited to lower and upper, by passing the
// layer's parameters to the shared elementwise kernel built for this level's Blocks.
HardSwish_avx512::HardSwish_avx512() {
  supports_packing = true;
}

HardSwish_avx512::~HardSwish_avx512() = default;

int HardSwish_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::hard_swish<Blocks>(bottom_top_blob, alpha, beta, lower, upper);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
