// Dequantize, SSE2 (the baseline): 4-lane vectors; packing 8 comes out at packing 4.
#include "nn_runtime/layer/x86/dequantize_x86.h"

#include "nn_runtime/layer/x86/internal/dequantize_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

struct DequantizeTag {};

}  // namespace

Dequantize_sse2::Dequantize_sse2() {
  supports_packing = true;
}

Dequantize_sse2::~Dequantize_sse2() = default;

int Dequantize_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return dequantize_kernels::forward<DequantizeTag, 4, false>(*this, bottom_blob, top_blob, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
