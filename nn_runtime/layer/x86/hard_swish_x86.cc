// HardSwish, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/hard_swish_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

HardSwish_sse2::HardSwish_sse2() {
  supports_packing = true;
}

HardSwish_sse2::~HardSwish_sse2() = default;

int HardSwish_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::hard_swish<Blocks>(bottom_top_blob, alpha, beta, lower, upper);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
