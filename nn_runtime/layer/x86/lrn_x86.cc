// LRN, SSE2 (the baseline): the generic forward (powf throughout).
#include "nn_runtime/layer/x86/lrn_x86.h"

namespace mirava {
namespace vexa {
namespace sse2 {

LRN_sse2::LRN_sse2() = default;

LRN_sse2::~LRN_sse2() = default;

int LRN_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const {
  return LRN::forward_in_place(bottom_top_blob, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
