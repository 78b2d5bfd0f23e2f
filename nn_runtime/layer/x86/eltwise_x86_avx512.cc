// Eltwise, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/eltwise_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// Runs Eltwise over packed blobs with the shared kernel template built for AVX-512. The
// constructor opts in to packed input; forward prepares the output, then passes it to the kernel
// with the inherited operation and coefficients.
Eltwise_avx512::Eltwise_avx512() {
  supports_packing = true;
}

Eltwise_avx512::~Eltwise_avx512() = default;

int Eltwise_avx512::forward(const std::vector<Mat>& bottom_blobs,
                            std::vector<Mat>& top_blobs,
                            const NetOptions& opt) const {
  const int ready = prepare_top(bottom_blobs, top_blobs, opt);
  // The kernel needs a prepared top_blobs[0], so any failure code ends the call here.
  if (ready != 0)
    return ready;
  return elementwise::eltwise<Blocks>(bottom_blobs, top_blobs[0], operation, coefficients);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
