// Softmax, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/softmax_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx.h"
#include "nn_runtime/layer/x86/internal/softmax_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {

Softmax_avx::Softmax_avx() {
  supports_packing = true;
}

Softmax_avx::~Softmax_avx() = default;

int Softmax_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  return softmax_x86::softmax_forward<Blocks>(bottom_top_blob, softmax_axis, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
