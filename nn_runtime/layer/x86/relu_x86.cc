// ReLU, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/relu_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

ReLU_sse2::ReLU_sse2() {
  supports_packing = true;
}

ReLU_sse2::~ReLU_sse2() = default;

int ReLU_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::relu<Blocks>(bottom_top_blob, slope);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
