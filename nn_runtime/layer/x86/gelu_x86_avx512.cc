// GELU, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/gelu_x86.h"

#include "nn_runtime/layer/x86/internal/gelu_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// Applies GELU in place, by the 16-lane kernel family when tanh_approx is set and by the base
// class otherwise. The constructor enables packing unconditionally, so create_pipeline must run
// first to withdraw it for the base routine.
GELU_avx512::GELU_avx512() {
  supports_packing = true;
}

GELU_avx512::~GELU_avx512() = default;

int GELU_avx512::create_pipeline(const NetOptions&) {
  if (!tanh_approx)
    supports_packing = false;
  return 0;
}

int GELU_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  if (!tanh_approx)
    return GELU::forward_in_place(bottom_top_blob, opt);
  gelu_kernel::tanh_form<Blocks>(bottom_top_blob);
  return 0;
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
