// BNLL, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/bnll_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

BNLL_avx512::BNLL_avx512() {
  supports_packing = true;
}

BNLL_avx512::~BNLL_avx512() = default;

int BNLL_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::bnll<Blocks>(bottom_top_blob, &bnll_scalar);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
