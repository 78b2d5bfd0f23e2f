// SELU, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/selu_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

SELU_avx512::SELU_avx512() {
  supports_packing = true;
}

SELU_avx512::~SELU_avx512() = default;

int SELU_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::selu<Blocks>(bottom_top_blob, alpha, lambda);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
