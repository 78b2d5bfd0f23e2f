// Dequantize, FMA: 8-lane vectors, product plus bias rounded once.
#include "nn_runtime/layer/x86/dequantize_x86.h"

#include "nn_runtime/layer/x86/internal/dequantize_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {
namespace {

struct DequantizeTag {};

}  // namespace

Dequantize_fma::Dequantize_fma() {
  supports_packing = true;
}

Dequantize_fma::~Dequantize_fma() = default;

int Dequantize_fma::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return dequantize_kernels::forward<DequantizeTag, 8, true>(*this, bottom_blob, top_blob, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
