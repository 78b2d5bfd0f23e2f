// Pooling, FMA: as AVX (max and sums have nothing to fuse).
#include "nn_runtime/layer/x86/pooling_x86.h"

#include "nn_runtime/layer/x86/internal/level_fma.h"
#include "nn_runtime/layer/x86/internal/pooling_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {

Pooling_fma::Pooling_fma() {
  supports_packing = true;
}

Pooling_fma::~Pooling_fma() = default;

int Pooling_fma::create_pipeline(const NetOptions&) {
  if (adaptive_pool != 0)
    supports_packing = false;
  return 0;
}

int Pooling_fma::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return pooling_x86::forward(*this, bottom_blob, top_blob, opt, Blocks(),
                              &pooling_x86::max_pool_2x2s2_pack1<V8>);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
