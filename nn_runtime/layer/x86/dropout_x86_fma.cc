// Dropout, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/dropout_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

Dropout_fma::Dropout_fma() {
  supports_packing = true;
}

Dropout_fma::~Dropout_fma() = default;

int Dropout_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::dropout<Blocks>(bottom_top_blob, scale_factor);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
