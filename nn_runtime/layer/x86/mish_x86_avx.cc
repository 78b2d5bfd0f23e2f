// Mish, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/mish_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

Mish_avx::Mish_avx() {
  supports_packing = true;
}

Mish_avx::~Mish_avx() = default;

int Mish_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::mish<Blocks>(bottom_top_blob);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
