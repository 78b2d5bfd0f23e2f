// ELU, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/elu_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

ELU_fma::ELU_fma() {
  supports_packing = true;
}

ELU_fma::~ELU_fma() = default;

int ELU_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::elu<Blocks>(bottom_top_blob, alpha);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
