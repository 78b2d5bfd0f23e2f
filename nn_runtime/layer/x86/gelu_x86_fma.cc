// GELU, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/gelu_x86.h"

#include "nn_runtime/layer/x86/internal/gelu_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

// Applies GELU in place, with tanh_approx selecting the fused vector kernel or the base class
// routine. create_pipeline and forward_in_place test the same flag, so packing is withdrawn
// exactly where the base routine will run.
GELU_fma::GELU_fma() {
  supports_packing = true;
}

GELU_fma::~GELU_fma() = default;

int GELU_fma::create_pipeline(const NetOptions&) {
  if (!tanh_approx)
    supports_packing = false;
  return 0;
}

int GELU_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  if (!tanh_approx)
    return GELU::forward_in_place(bottom_top_blob, opt);
  gelu_kernel::tanh_form<Blocks>(bottom_top_blob);
  return 0;
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
