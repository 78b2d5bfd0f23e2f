// Requantize, SSE2 (the baseline): packing-8 elements as two 4-lane halves, unfused.
#include "nn_runtime/layer/x86/requantize_x86.h"

#include "nn_runtime/layer/x86/internal/level_sse2.h"
#include "nn_runtime/layer/x86/internal/requantize_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {

Requantize_sse2::Requantize_sse2() {
  supports_packing = true;
}

Requantize_sse2::~Requantize_sse2() = default;

int Requantize_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return requantize_kernels::forward<V4, V4>(*this, bottom_blob, top_blob, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
