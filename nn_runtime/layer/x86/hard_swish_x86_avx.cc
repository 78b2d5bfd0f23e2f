// HardSwish, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/hard_swish_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

HardSwish_avx::HardSwish_avx() {
  supports_packing = true;
}

HardSwish_avx::~HardSwish_avx() = default;

int HardSwish_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::hard_swish<Blocks>(bottom_top_blob, alpha, beta, lower, upper);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
