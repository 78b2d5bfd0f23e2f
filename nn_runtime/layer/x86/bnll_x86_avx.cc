// BNLL, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/bnll_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

BNLL_avx::BNLL_avx() {
  supports_packing = true;
}

BNLL_avx::~BNLL_avx() = default;

int BNLL_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::bnll<Blocks>(bottom_top_blob, &bnll_scalar);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
