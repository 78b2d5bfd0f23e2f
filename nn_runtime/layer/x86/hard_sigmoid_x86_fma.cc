// HardSigmoid, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/hard_sigmoid_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

HardSigmoid_fma::HardSigmoid_fma() {
  supports_packing = true;
}

HardSigmoid_fma::~HardSigmoid_fma() = default;

int HardSigmoid_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::hard_sigmoid<Blocks>(bottom_top_blob, alpha, beta, lower, upper);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
