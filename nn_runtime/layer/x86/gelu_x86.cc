// GELU, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/gelu_x86.h"

#include "nn_runtime/layer/x86/internal/gelu_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

// Applies GELU in place, by the vector kernel when tanh_approx is set and by the generic base
// routine otherwise. create_pipeline has to run before packed blobs are offered, because the
// constructor enables packing for both forms.
GELU_sse2::GELU_sse2() {
  supports_packing = true;
}

GELU_sse2::~GELU_sse2() = default;

int GELU_sse2::create_pipeline(const NetOptions&) {
  if (!tanh_approx)
    supports_packing = false;
  return 0;
}

int GELU_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  if (!tanh_approx)
    return GELU::forward_in_place(bottom_top_blob, opt);
  gelu_kernel::tanh_form<Blocks>(bottom_top_blob);
  return 0;
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
