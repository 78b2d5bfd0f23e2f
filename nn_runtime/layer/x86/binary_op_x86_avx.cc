// BinaryOp, AVX: 8 and 4 lanes, unfused (no contraction).
#include "nn_runtime/layer/x86/binary_op_x86.h"

#include "nn_runtime/layer/x86/internal/binary_op_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

// Without this flag the layer would not declare that it takes packed blobs, which both forwards
// below hand to the kernel as they come.
BinaryOp_avx::BinaryOp_avx() {
  supports_packing = true;
}

BinaryOp_avx::~BinaryOp_avx() = default;

// The kBroadcast walker handles a stretch of 23 floats as two groups of 8, one of 4 and 3 single
// floats.
int BinaryOp_avx::forward(const std::vector<Mat>& bottom_blobs,
                          std::vector<Mat>& top_blobs,
                          const NetOptions& opt) const {
  return binary_op::forward<Blocks, binary_op::Walker::kBroadcast>(*this, bottom_blobs, top_blobs,
                                                                   opt);
}

// Uses the same walker as the two-operand form.
int BinaryOp_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return binary_op::forward_in_place<Blocks, binary_op::Walker::kBroadcast>(*this, bottom_top_blob);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
