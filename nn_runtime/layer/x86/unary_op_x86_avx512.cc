// UnaryOp, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/unary_op_x86.h"

#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/unary_op_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {

UnaryOp_avx512::UnaryOp_avx512() {
  supports_packing = true;
}

UnaryOp_avx512::~UnaryOp_avx512() = default;

int UnaryOp_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return unary_op::forward<Blocks, true>(bottom_top_blob, op_type);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
