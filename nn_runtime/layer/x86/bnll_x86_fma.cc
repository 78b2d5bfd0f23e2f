// BNLL, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/bnll_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

BNLL_fma::BNLL_fma() {
  supports_packing = true;
}

BNLL_fma::~BNLL_fma() = default;

int BNLL_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::bnll<Blocks>(bottom_top_blob, &bnll_scalar);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
