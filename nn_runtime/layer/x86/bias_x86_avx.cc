// Bias, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/bias_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

Bias_avx::Bias_avx() = default;

Bias_avx::~Bias_avx() = default;

int Bias_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  if (check_blob(bottom_top_blob) != 0)
    return -1;
  return elementwise::bias<Blocks>(bottom_top_blob, static_cast<const float*>(bias_values.data));
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
