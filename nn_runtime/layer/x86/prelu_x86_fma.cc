// PReLU, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/prelu_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

PReLU_fma::PReLU_fma() {
  supports_packing = true;
}

PReLU_fma::~PReLU_fma() = default;

int PReLU_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  if (check_blob(bottom_top_blob) != 0)
    return -1;
  return elementwise::prelu<Blocks>(bottom_top_blob, static_cast<const float*>(slope_values.data),
                                    slope_count < 2);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
