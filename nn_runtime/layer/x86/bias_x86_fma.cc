// Bias, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/bias_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

Bias_fma::Bias_fma() = default;

Bias_fma::~Bias_fma() = default;

int Bias_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  if (check_blob(bottom_top_blob) != 0)
    return -1;
  return elementwise::bias<Blocks>(bottom_top_blob, static_cast<const float*>(bias_values.data));
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
