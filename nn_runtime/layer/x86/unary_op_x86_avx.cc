// UnaryOp, AVX: 8 and 4 lanes, unfused.
#include "nn_runtime/layer/x86/unary_op_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx.h"
#include "nn_runtime/layer/x86/internal/unary_op_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {

UnaryOp_avx::UnaryOp_avx() {
  supports_packing = true;
}

UnaryOp_avx::~UnaryOp_avx() = default;

int UnaryOp_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return unary_op::forward<Blocks, false>(bottom_top_blob, op_type);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
