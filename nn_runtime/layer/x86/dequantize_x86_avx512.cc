// Dequantize, AVX-512: packing 16 through packing 8; 16-lane vectors on runs of packing 1.
#include "nn_runtime/layer/x86/dequantize_x86.h"

#include "nn_runtime/layer/x86/internal/dequantize_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

struct DequantizeTag {};

}  // namespace

Dequantize_avx512::Dequantize_avx512() {
  supports_packing = true;
}

Dequantize_avx512::~Dequantize_avx512() = default;

int Dequantize_avx512::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.packing == 16)
    return dequantize_kernels::forward_packing16<DequantizeTag>(*this, bottom_blob, top_blob, opt);
  return dequantize_kernels::forward<DequantizeTag, 16, true>(*this, bottom_blob, top_blob, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
