// PReLU, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/prelu_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// Runs PReLU in place on packed blobs at the AVX-512 level: a blob that check_blob refuses gives
// -1 before the shared kernel sees it, and the kernel's last argument is true for fewer than two
// slopes.
PReLU_avx512::PReLU_avx512() {
  supports_packing = true;
}

PReLU_avx512::~PReLU_avx512() = default;

int PReLU_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  if (check_blob(bottom_top_blob) != 0)
    return -1;
  return elementwise::prelu<Blocks>(bottom_top_blob, static_cast<const float*>(slope_values.data),
                                    slope_count < 2);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
