// Quantize, FMA: runs the AVX body (quantize_x86_avx.cc).
#include "nn_runtime/layer/x86/quantize_x86.h"

namespace mirava {
namespace vexa {
namespace fma {

Quantize_fma::Quantize_fma() {
  supports_packing = true;
}

Quantize_fma::~Quantize_fma() = default;

int Quantize_fma::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return avx::quantize_forward(*this, bottom_blob, top_blob, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
