// Clip, SSE2 (the baseline): 4 lanes.
#include "nn_runtime/layer/x86/clip_x86.h"

#include "nn_runtime/layer/x86/internal/clip_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

Clip_sse2::Clip_sse2() {
  supports_packing = true;
}

Clip_sse2::~Clip_sse2() = default;

int Clip_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return clip_x86::clip<Blocks>(bottom_top_blob, min_value, max_value);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
