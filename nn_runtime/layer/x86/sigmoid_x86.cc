// Sigmoid, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/sigmoid_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

Sigmoid_sse2::Sigmoid_sse2() {
  supports_packing = true;
}

Sigmoid_sse2::~Sigmoid_sse2() = default;

int Sigmoid_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::sigmoid<Blocks>(bottom_top_blob);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
