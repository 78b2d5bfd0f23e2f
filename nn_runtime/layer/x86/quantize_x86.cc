// Quantize, SSE2 (the baseline): packing 4 and 1; 4-lane vectors.
#include "nn_runtime/layer/x86/quantize_x86.h"

#include "nn_runtime/layer/x86/internal/quantize_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

struct QuantizeTag {
  // Exact rounding through the library's roundf.
  static constexpr bool kLibraryRound = true;
};

}  // namespace

Quantize_sse2::Quantize_sse2() {
  supports_packing = true;
}

Quantize_sse2::~Quantize_sse2() = default;

int Quantize_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return quantize_kernels::forward<QuantizeTag, 4>(*this, bottom_blob, top_blob, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
