// TanH, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/tanh_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

TanH_fma::TanH_fma() {
  supports_packing = true;
}

TanH_fma::~TanH_fma() = default;

int TanH_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::tanh<Blocks>(bottom_top_blob);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
