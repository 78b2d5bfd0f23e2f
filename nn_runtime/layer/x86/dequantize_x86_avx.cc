// Dequantize, AVX: 8-lane vectors, product and sum each rounded.
#include "nn_runtime/layer/x86/dequantize_x86.h"

#include "nn_runtime/layer/x86/internal/dequantize_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

struct DequantizeTag {};

}  // namespace

Dequantize_avx::Dequantize_avx() {
  supports_packing = true;
}

Dequantize_avx::~Dequantize_avx() = default;

int Dequantize_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return dequantize_kernels::forward<DequantizeTag, 8, false>(*this, bottom_blob, top_blob, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
