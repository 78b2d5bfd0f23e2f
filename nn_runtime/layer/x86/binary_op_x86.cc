// BinaryOp, SSE2 (the baseline): 4 lanes, unfused.
#include "nn_runtime/layer/x86/binary_op_x86.h"

#include "nn_runtime/layer/x86/internal/binary_op_kernels.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {
namespace sse2 {

// Declares that packed blobs are accepted; with 4 lanes at this level, packing 8 or 16 is refused
// by the kernel.
BinaryOp_sse2::BinaryOp_sse2() {
  supports_packing = true;
}

BinaryOp_sse2::~BinaryOp_sse2() = default;

// Passing opt on matters: operand pairs that no packed case meets are unpacked through its
// temp_alloc.
int BinaryOp_sse2::forward(const std::vector<Mat>& bottom_blobs,
                           std::vector<Mat>& top_blobs,
                           const NetOptions& opt) const {
  return binary_op::forward<Blocks, binary_op::Walker::kRuns>(*this, bottom_blobs, top_blobs, opt);
}

// Operand and result share one blob, so the options go unused.
int BinaryOp_sse2::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return binary_op::forward_in_place<Blocks, binary_op::Walker::kRuns>(*this, bottom_top_blob);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
