// Eltwise, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/eltwise_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

// Runs Eltwise over packed blobs with the shared kernel template built for fused arithmetic. The
// constructor opts in to packed input; forward prepares the output and, if that succeeds, hands it
// to the kernel with the inherited settings.
Eltwise_fma::Eltwise_fma() {
  supports_packing = true;
}

Eltwise_fma::~Eltwise_fma() = default;

int Eltwise_fma::forward(const std::vector<Mat>& bottom_blobs,
                         std::vector<Mat>& top_blobs,
                         const NetOptions& opt) const {
  const int ready = prepare_top(bottom_blobs, top_blobs, opt);
  // Zero means ready; other codes reach the caller unchanged.
  if (ready != 0)
    return ready;
  return elementwise::eltwise<Blocks>(bottom_blobs, top_blobs[0], operation, coefficients);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
