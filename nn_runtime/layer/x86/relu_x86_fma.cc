// ReLU, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/relu_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

ReLU_fma::ReLU_fma() {
  supports_packing = true;
}

ReLU_fma::~ReLU_fma() = default;

int ReLU_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::relu<Blocks>(bottom_top_blob, slope);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
