// PReLU, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/prelu_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

PReLU_sse2::PReLU_sse2() {
  supports_packing = true;
}

PReLU_sse2::~PReLU_sse2() = default;

int PReLU_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  // Any non-zero check result becomes -1 before the kernel runs, so a refused blob is not touched
  // by it.
  if (check_blob(bottom_top_blob) != 0)
    return -1;
  return elementwise::prelu<Blocks>(bottom_top_blob, static_cast<const float*>(slope_values.data),
                                    slope_count < 2);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
