// Dropout, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/dropout_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

Dropout_sse2::Dropout_sse2() {
  supports_packing = true;
}

Dropout_sse2::~Dropout_sse2() = default;

int Dropout_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::dropout<Blocks>(bottom_top_blob, scale_factor);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
