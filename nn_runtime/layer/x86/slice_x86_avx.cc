// Slice, AVX: packings 8 and 4 out.
#include "nn_runtime/layer/x86/slice_x86.h"

#include "nn_runtime/layer/x86/internal/lane_groups.h"
#include "nn_runtime/layer/x86/internal/slice_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

// Ordered widest first because the first packing that divides a top's size is taken: 12 scalars
// skip 8 and become 3 groups of 4.
constexpr int kSliceLadder[] = {8, 4, 1};

}  // namespace

Slice_avx::Slice_avx() {
  supports_packing = true;
}

Slice_avx::~Slice_avx() = default;

int Slice_avx::forward(const std::vector<Mat>& bottom_blobs,
                       std::vector<Mat>& top_blobs,
                       const NetOptions& opt) const {
  // The moves chosen by this class's type merge prepared groups for tops packed wider than them.
  return slice_x86::forward(*this, bottom_blobs, top_blobs, opt, kSliceLadder,
                            lanes::moves_of<Slice_avx>());
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
