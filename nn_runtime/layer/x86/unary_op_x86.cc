// UnaryOp, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/unary_op_x86.h"

#include "nn_runtime/layer/x86/internal/level_sse2.h"
#include "nn_runtime/layer/x86/internal/unary_op_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {

UnaryOp_sse2::UnaryOp_sse2() {
  supports_packing = true;
}

UnaryOp_sse2::~UnaryOp_sse2() = default;

int UnaryOp_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return unary_op::forward<Blocks, false>(bottom_top_blob, op_type);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
