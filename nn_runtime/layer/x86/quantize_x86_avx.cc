// Quantize, AVX: packing 8, 4 and 1; 8-lane vectors. The body of the AVX and
// the FMA class.
#include "nn_runtime/layer/x86/quantize_x86.h"

#include "nn_runtime/layer/x86/internal/quantize_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

struct QuantizeTag {
  static constexpr bool kLibraryRound = false;
};

}  // namespace

int quantize_forward(const Quantize& layer,
                     const Mat& bottom_blob,
                     Mat& top_blob,
                     const NetOptions& opt) {
  return quantize_kernels::forward<QuantizeTag, 8>(layer, bottom_blob, top_blob, opt);
}

Quantize_avx::Quantize_avx() {
  supports_packing = true;
}

Quantize_avx::~Quantize_avx() = default;

int Quantize_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return quantize_forward(*this, bottom_blob, top_blob, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
