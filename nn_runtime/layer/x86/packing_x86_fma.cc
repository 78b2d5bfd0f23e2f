// Packing, FMA: runs the AVX body (packing_x86_avx.cc); moving scalars needs
// nothing FMA adds.
#include "nn_runtime/layer/x86/packing_x86.h"

namespace mirava {
namespace vexa {
namespace fma {

Packing_fma::Packing_fma() {
  supports_packing = true;
}

Packing_fma::~Packing_fma() = default;

int Packing_fma::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return avx::packing_forward(*this, bottom_blob, top_blob, opt);
}

int Packing_fma::forward_8bit(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return avx::packing_forward_8bit(*this, bottom_blob, top_blob, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
