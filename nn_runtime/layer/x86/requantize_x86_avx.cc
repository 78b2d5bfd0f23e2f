// Requantize, AVX: packing-8 elements on 8 lanes, packing 4 on 4, unfused.
#include "nn_runtime/layer/x86/requantize_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx.h"
#include "nn_runtime/layer/x86/internal/requantize_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {

Requantize_avx::Requantize_avx() {
  supports_packing = true;
}

Requantize_avx::~Requantize_avx() = default;

int Requantize_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return requantize_kernels::forward<V4, V8>(*this, bottom_blob, top_blob, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
