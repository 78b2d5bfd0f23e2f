// Swish, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/swish_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

Swish_avx::Swish_avx() {
  supports_packing = true;
}

Swish_avx::~Swish_avx() = default;

int Swish_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::swish<Blocks>(bottom_top_blob);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
