// SELU, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/selu_x86.h"

#include "nn_runtime/layer/x86/internal/activation_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

SELU_avx::SELU_avx() {
  supports_packing = true;
}

SELU_avx::~SELU_avx() = default;

int SELU_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::selu<Blocks>(bottom_top_blob, alpha, lambda);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
