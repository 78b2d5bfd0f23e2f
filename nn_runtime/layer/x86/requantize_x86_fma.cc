// Requantize, AVX with FMA: 8 and 4 lanes, the input scale and bias fused.
#include "nn_runtime/layer/x86/requantize_x86.h"

#include "nn_runtime/layer/x86/internal/level_fma.h"
#include "nn_runtime/layer/x86/internal/requantize_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {

Requantize_fma::Requantize_fma() {
  supports_packing = true;
}

Requantize_fma::~Requantize_fma() = default;

int Requantize_fma::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return requantize_kernels::forward<V4, V8>(*this, bottom_blob, top_blob, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
