// Eltwise, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/eltwise_x86.h"

#include "nn_runtime/layer/x86/internal/elementwise_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

Eltwise_sse2::Eltwise_sse2() {
  supports_packing = true;
}

Eltwise_sse2::~Eltwise_sse2() = default;

int Eltwise_sse2::forward(const std::vector<Mat>& bottom_blobs,
                          std::vector<Mat>& top_blobs,
                          const NetOptions& opt) const {
  // Must run before the kernel, which writes into top_blobs[0]; a nonzero code is handed back
  // unchanged and the kernel is then not run.
  const int ready = prepare_top(bottom_blobs, top_blobs, opt);
  if (ready != 0)
    return ready;
  // The kernel's own code becomes the layer's result; Blocks is the only argument that ties this
  // shared template to the 4-lane level.
  return elementwise::eltwise<Blocks>(bottom_blobs, top_blobs[0], operation, coefficients);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
