// Mish, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/mish_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

Mish_fma::Mish_fma() {
  supports_packing = true;
}

Mish_fma::~Mish_fma() = default;

int Mish_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::mish<Blocks>(bottom_top_blob);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
