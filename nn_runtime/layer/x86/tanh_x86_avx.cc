// TanH, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/tanh_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

TanH_avx::TanH_avx() {
  supports_packing = true;
}

TanH_avx::~TanH_avx() = default;

int TanH_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::tanh<Blocks>(bottom_top_blob);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
