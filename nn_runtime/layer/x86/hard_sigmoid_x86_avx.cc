// HardSigmoid, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/hard_sigmoid_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

HardSigmoid_avx::HardSigmoid_avx() {
  supports_packing = true;
}

HardSigmoid_avx::~HardSigmoid_avx() = default;

int HardSigmoid_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::hard_sigmoid<Blocks>(bottom_top_blob, alpha, beta, lower, upper);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
