// Swish, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/swish_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

Swish_sse2::Swish_sse2() {
  supports_packing = true;
}

Swish_sse2::~Swish_sse2() = default;

int Swish_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::swish<Blocks>(bottom_top_blob);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
