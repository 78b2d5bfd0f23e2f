// Padding, SSE2 (the baseline): float packing 4 and int8 packing 8 kept packed.
#include "nn_runtime/layer/x86/padding_x86.h"

#include "nn_runtime/layer/x86/internal/padding_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

constexpr padding_x86::Routes kPaddingRoutes = {{4, 0}, false};

}  // namespace

Padding_sse2::Padding_sse2() {
  supports_packing = true;
}

Padding_sse2::~Padding_sse2() = default;

int Padding_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return padding_x86::forward(*this, bottom_blob, top_blob, opt, kPaddingRoutes);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
