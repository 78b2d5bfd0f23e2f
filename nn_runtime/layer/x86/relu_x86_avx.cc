// ReLU, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/relu_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

ReLU_avx::ReLU_avx() {
  supports_packing = true;
}

ReLU_avx::~ReLU_avx() = default;

int ReLU_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::relu<Blocks>(bottom_top_blob, slope);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
