// Pooling, AVX: packings 8 and 4, and the unpacked 2x2 stride-2 max path 8 outputs a step.
#include "nn_runtime/layer/x86/pooling_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx.h"
#include "nn_runtime/layer/x86/internal/pooling_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {

Pooling_avx::Pooling_avx() {
  supports_packing = true;
}

Pooling_avx::~Pooling_avx() = default;

int Pooling_avx::create_pipeline(const NetOptions&) {
  if (adaptive_pool != 0)
    supports_packing = false;
  return 0;
}

int Pooling_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return pooling_x86::forward(*this, bottom_blob, top_blob, opt, Blocks(),
                              &pooling_x86::max_pool_2x2s2_pack1<V8>);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
