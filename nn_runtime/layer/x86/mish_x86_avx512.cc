// Mish, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/mish_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

Mish_avx512::Mish_avx512() {
  supports_packing = true;
}

Mish_avx512::~Mish_avx512() = default;

int Mish_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::mish<Blocks>(bottom_top_blob);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
