// ReLU, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/relu_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

ReLU_avx512::ReLU_avx512() {
  supports_packing = true;
}

ReLU_avx512::~ReLU_avx512() = default;

int ReLU_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::relu<Blocks>(bottom_top_blob, slope);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
