// Dropout, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/dropout_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

Dropout_avx512::Dropout_avx512() {
  supports_packing = true;
}

Dropout_avx512::~Dropout_avx512() = default;

int Dropout_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::dropout<Blocks>(bottom_top_blob, scale_factor);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
