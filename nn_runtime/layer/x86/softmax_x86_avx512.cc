// Softmax, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/softmax_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/softmax_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {

Softmax_avx512::Softmax_avx512() {
  supports_packing = true;
}

Softmax_avx512::~Softmax_avx512() = default;

int Softmax_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  return softmax_x86::softmax_forward<Blocks>(bottom_top_blob, softmax_axis, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
