// LRN, AVX-512: as FMA (the power runs 8 lanes here too).
#include "nn_runtime/layer/x86/lrn_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/lrn_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {

LRN_avx512::LRN_avx512() = default;

LRN_avx512::~LRN_avx512() = default;

int LRN_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  return lrn_x86::forward<V8>(*this, bottom_top_blob, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
