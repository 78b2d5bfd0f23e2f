// LRN, AVX: the across-channel power 8 lanes at a time, unfused.
#include "nn_runtime/layer/x86/lrn_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx.h"
#include "nn_runtime/layer/x86/internal/lrn_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {

LRN_avx::LRN_avx() = default;

LRN_avx::~LRN_avx() = default;

int LRN_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  return lrn_x86::forward<V8>(*this, bottom_top_blob, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
