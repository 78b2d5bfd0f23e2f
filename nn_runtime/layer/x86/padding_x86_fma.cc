// Padding, FMA: float packings 8 and 4 and int8 packing 8 kept packed (no
// fused arithmetic: the same moves as AVX).
#include "nn_runtime/layer/x86/padding_x86.h"

#include "nn_runtime/layer/x86/internal/padding_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {
namespace {

constexpr padding_x86::Routes kPaddingRoutes = {{8, 4, 0}, true};

}  // namespace

Padding_fma::Padding_fma() {
  supports_packing = true;
}

Padding_fma::~Padding_fma() = default;

int Padding_fma::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return padding_x86::forward(*this, bottom_blob, top_blob, opt, kPaddingRoutes);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
