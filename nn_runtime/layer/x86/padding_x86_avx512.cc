// Padding, AVX-512: float packings 16, 8 and 4 and int8 packing 8 kept packed.
#include "nn_runtime/layer/x86/padding_x86.h"

#include "nn_runtime/layer/x86/internal/padding_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

constexpr padding_x86::Routes kPaddingRoutes = {{16, 8, 4, 0}, true};

}  // namespace

Padding_avx512::Padding_avx512() {
  supports_packing = true;
}

Padding_avx512::~Padding_avx512() = default;

int Padding_avx512::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return padding_x86::forward(*this, bottom_blob, top_blob, opt, kPaddingRoutes);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
