// Dropout, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/dropout_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

Dropout_avx::Dropout_avx() {
  supports_packing = true;
}

Dropout_avx::~Dropout_avx() = default;

int Dropout_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::dropout<Blocks>(bottom_top_blob, scale_factor);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
