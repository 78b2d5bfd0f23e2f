// Pooling, AVX-512: packings 16, 8 and 4, and the unpacked 2x2 stride-2 max path 4 outputs a step.
#include "nn_runtime/layer/x86/pooling_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/pooling_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {

Pooling_avx512::Pooling_avx512() {
  supports_packing = true;
}

Pooling_avx512::~Pooling_avx512() = default;

int Pooling_avx512::create_pipeline(const NetOptions&) {
  if (adaptive_pool != 0)
    supports_packing = false;
  return 0;
}

int Pooling_avx512::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return pooling_x86::forward(*this, bottom_blob, top_blob, opt, Blocks(),
                              &pooling_x86::max_pool_2x2s2_pack1<V4>);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
