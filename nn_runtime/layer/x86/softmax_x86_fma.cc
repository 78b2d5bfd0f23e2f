// Softmax, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/softmax_x86.h"

#include "nn_runtime/layer/x86/internal/level_fma.h"
#include "nn_runtime/layer/x86/internal/softmax_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {

Softmax_fma::Softmax_fma() {
  supports_packing = true;
}

Softmax_fma::~Softmax_fma() = default;

int Softmax_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  return softmax_x86::softmax_forward<Blocks>(bottom_top_blob, softmax_axis, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
