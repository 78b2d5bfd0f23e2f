// Eltwise, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/eltwise_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

// Runs Eltwise over packed blobs with the shared kernel template built for AVX. The constructor
// opts in to packed input; forward gets the output ready first, then lets the kernel fill it from
// the inherited operation and coefficients.
Eltwise_avx::Eltwise_avx() {
  supports_packing = true;
}

Eltwise_avx::~Eltwise_avx() = default;

int Eltwise_avx::forward(const std::vector<Mat>& bottom_blobs,
                         std::vector<Mat>& top_blobs,
                         const NetOptions& opt) const {
  const int ready = prepare_top(bottom_blobs, top_blobs, opt);
  // A nonzero code goes straight back, before the kernel touches top_blobs[0].
  if (ready != 0)
    return ready;
  return elementwise::eltwise<Blocks>(bottom_blobs, top_blobs[0], operation, coefficients);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
