// SELU, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/selu_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

SELU_fma::SELU_fma() {
  supports_packing = true;
}

SELU_fma::~SELU_fma() = default;

int SELU_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::selu<Blocks>(bottom_top_blob, alpha, lambda);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
