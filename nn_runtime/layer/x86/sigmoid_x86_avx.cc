// Sigmoid, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/sigmoid_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

Sigmoid_avx::Sigmoid_avx() {
  supports_packing = true;
}

Sigmoid_avx::~Sigmoid_avx() = default;

int Sigmoid_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return elementwise::sigmoid<Blocks>(bottom_top_blob);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
