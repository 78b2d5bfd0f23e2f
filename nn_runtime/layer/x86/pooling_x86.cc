// Pooling, SSE2 (the baseline): packing 4; unpacked blobs go to the generic forward.
#include "nn_runtime/layer/x86/pooling_x86.h"

#include "nn_runtime/layer/x86/internal/level_sse2.h"
#include "nn_runtime/layer/x86/internal/pooling_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {

Pooling_sse2::Pooling_sse2() {
  supports_packing = true;
}

Pooling_sse2::~Pooling_sse2() = default;

int Pooling_sse2::create_pipeline(const NetOptions&) {
  if (adaptive_pool != 0)
    supports_packing = false;
  return 0;
}

int Pooling_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return pooling_x86::forward(*this, bottom_blob, top_blob, opt, Blocks(), nullptr);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
