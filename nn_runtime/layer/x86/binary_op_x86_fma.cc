// BinaryOp, AVX with FMA: 8 and 4 lanes, fused.
#include "nn_runtime/layer/x86/binary_op_x86.h"

#include "nn_runtime/layer/x86/internal/binary_op_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

// Declares packed input; Blocks here comes from the FMA level header, so the lane widths match AVX
// while multiply-adds are fused.
BinaryOp_fma::BinaryOp_fma() {
  supports_packing = true;
}

BinaryOp_fma::~BinaryOp_fma() = default;

// Walker choice must stay kBroadcast to keep the 8, 4, then single-float order that the AVX class
// shares.
int BinaryOp_fma::forward(const std::vector<Mat>& bottom_blobs,
                          std::vector<Mat>& top_blobs,
                          const NetOptions& opt) const {
  return binary_op::forward<Blocks, binary_op::Walker::kBroadcast>(*this, bottom_blobs, top_blobs,
                                                                   opt);
}

// Runs once per channel, with no second blob to broadcast.
int BinaryOp_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return binary_op::forward_in_place<Blocks, binary_op::Walker::kBroadcast>(*this, bottom_top_blob);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
