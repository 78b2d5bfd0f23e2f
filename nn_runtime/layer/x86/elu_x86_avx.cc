// ELU, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/elu_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

ELU_avx::ELU_avx() {
  supports_packing = true;
}

ELU_avx::~ELU_avx() = default;

int ELU_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::elu<Blocks>(bottom_top_blob, alpha);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
