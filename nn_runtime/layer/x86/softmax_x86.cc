// Softmax, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/softmax_x86.h"

#include "nn_runtime/layer/x86/internal/level_sse2.h"
#include "nn_runtime/layer/x86/internal/softmax_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {

Softmax_sse2::Softmax_sse2() {
  supports_packing = true;
}

Softmax_sse2::~Softmax_sse2() = default;

int Softmax_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  return softmax_x86::softmax_forward<Blocks>(bottom_top_blob, softmax_axis, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
