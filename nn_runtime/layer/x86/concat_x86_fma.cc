// Concat, FMA: the AVX class's routine (a copy has no arithmetic to fuse).
#include "nn_runtime/layer/x86/concat_x86.h"

namespace mirava {
namespace vexa {
namespace fma {

Concat_fma::Concat_fma() {
  supports_packing = true;
}

Concat_fma::~Concat_fma() = default;

int Concat_fma::forward(const std::vector<Mat>& bottom_blobs,
                        std::vector<Mat>& top_blobs,
                        const NetOptions& opt) const {
  return avx::Concat_avx::forward_with(*this, bottom_blobs, top_blobs, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
