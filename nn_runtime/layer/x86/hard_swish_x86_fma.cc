// HardSwish, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/hard_swish_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

HardSwish_fma::HardSwish_fma() {
  supports_packing = true;
}

HardSwish_fma::~HardSwish_fma() = default;

int HardSwish_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::hard_swish<Blocks>(bottom_top_blob, alpha, beta, lower, upper);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
