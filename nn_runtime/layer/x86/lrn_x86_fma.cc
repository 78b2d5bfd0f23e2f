// LRN, FMA: the across-channel power 8 lanes at a time, fused.
#include "nn_runtime/layer/x86/lrn_x86.h"

#include "nn_runtime/layer/x86/internal/level_fma.h"
#include "nn_runtime/layer/x86/internal/lrn_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {

LRN_fma::LRN_fma() = default;

LRN_fma::~LRN_fma() = default;

int LRN_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  return lrn_x86::forward<V8>(*this, bottom_top_blob, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
