// Bias, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/bias_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

Bias_sse2::Bias_sse2() = default;

Bias_sse2::~Bias_sse2() = default;

int Bias_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  if (check_blob(bottom_top_blob) != 0)
    return -1;
  return elementwise::bias<Blocks>(bottom_top_blob, static_cast<const float*>(bias_values.data));
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
