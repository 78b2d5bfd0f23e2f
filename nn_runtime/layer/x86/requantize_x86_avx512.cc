// Requantize, AVX-512: packing 16 as two packing-8 halves, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/requantize_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/requantize_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {

Requantize_avx512::Requantize_avx512() {
  supports_packing = true;
}

Requantize_avx512::~Requantize_avx512() = default;

int Requantize_avx512::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return requantize_kernels::forward<V4, V8, true>(*this, bottom_blob, top_blob, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
