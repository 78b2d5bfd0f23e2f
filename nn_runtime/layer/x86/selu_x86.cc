// SELU, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/selu_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

SELU_sse2::SELU_sse2() {
  supports_packing = true;
}

SELU_sse2::~SELU_sse2() = default;

int SELU_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::selu<Blocks>(bottom_top_blob, alpha, lambda);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
