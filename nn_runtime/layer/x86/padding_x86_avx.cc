// Padding, AVX: float packings 8 and 4 and int8 packing 8 kept packed.
#include "nn_runtime/layer/x86/padding_x86.h"

#include "nn_runtime/layer/x86/internal/padding_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

constexpr padding_x86::Routes kPaddingRoutes = {{8, 4, 0}, true};

}  // namespace

Padding_avx::Padding_avx() {
  supports_packing = true;
}

Padding_avx::~Padding_avx() = default;

int Padding_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return padding_x86::forward(*this, bottom_blob, top_blob, opt, kPaddingRoutes);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
