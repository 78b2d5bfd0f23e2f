// UnaryOp, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/unary_op_x86.h"

#include "nn_runtime/layer/x86/internal/level_fma.h"
#include "nn_runtime/layer/x86/internal/unary_op_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {

UnaryOp_fma::UnaryOp_fma() {
  supports_packing = true;
}

UnaryOp_fma::~UnaryOp_fma() = default;

int UnaryOp_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return unary_op::forward<Blocks, false>(bottom_top_blob, op_type);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
