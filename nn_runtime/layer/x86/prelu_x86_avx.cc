// PReLU, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/prelu_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

PReLU_avx::PReLU_avx() {
  supports_packing = true;
}

PReLU_avx::~PReLU_avx() = default;

int PReLU_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  // The check comes first because the kernel writes in place: a blob refused here comes back with
  // its values unchanged by it.
  if (check_blob(bottom_top_blob) != 0)
    return -1;
  return elementwise::prelu<Blocks>(bottom_top_blob, static_cast<const float*>(slope_values.data),
                                    slope_count < 2);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
