// Quantize, AVX-512: packing 16 (through packing 8), 8, 4 and 1; 16-lane
// vectors on the runs of packing 1.
#include "nn_runtime/layer/x86/quantize_x86.h"

#include "nn_runtime/layer/x86/internal/quantize_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

struct QuantizeTag {
  static constexpr bool kLibraryRound = false;
};

}  // namespace

Quantize_avx512::Quantize_avx512() {
  supports_packing = true;
}

Quantize_avx512::~Quantize_avx512() = default;

int Quantize_avx512::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  if (bottom_blob.packing == 16)
    return quantize_kernels::forward_packing16<QuantizeTag>(*this, bottom_blob, top_blob, opt);
  return quantize_kernels::forward<QuantizeTag, 16>(*this, bottom_blob, top_blob, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
