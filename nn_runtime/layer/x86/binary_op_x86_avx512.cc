// BinaryOp, AVX-512: 16, 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/binary_op_x86.h"

#include "nn_runtime/layer/x86/internal/binary_op_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// Set at construction, so the flag holds before any parameters are loaded; this level also takes
// packing 16, which the narrower levels refuse.
BinaryOp_avx512::BinaryOp_avx512() {
  supports_packing = true;
}

BinaryOp_avx512::~BinaryOp_avx512() = default;

// Passes itself so the kernel can read the layer's parameters, and returns the kernel's code
// unchanged, -1 for refused bottoms.
int BinaryOp_avx512::forward(const std::vector<Mat>& bottom_blobs,
                             std::vector<Mat>& top_blobs,
                             const NetOptions& opt) const {
  return binary_op::forward<Blocks, binary_op::Walker::kRuns>(*this, bottom_blobs, top_blobs, opt);
}

// Overwrites its input.
int BinaryOp_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return binary_op::forward_in_place<Blocks, binary_op::Walker::kRuns>(*this, bottom_top_blob);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
