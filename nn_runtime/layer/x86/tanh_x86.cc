// TanH, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/tanh_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

TanH_sse2::TanH_sse2() {
  supports_packing = true;
}

TanH_sse2::~TanH_sse2() = default;

int TanH_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::tanh<Blocks>(bottom_top_blob);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
