// Slice, FMA: packings 8 and 4 out, as the AVX class.
#include "nn_runtime/layer/x86/slice_x86.h"

#include "nn_runtime/layer/x86/internal/lane_groups.h"
#include "nn_runtime/layer/x86/internal/slice_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {
namespace {

constexpr int kSliceLadder[] = {8, 4, 1};

}  // namespace

Slice_fma::Slice_fma() {
  supports_packing = true;
}

Slice_fma::~Slice_fma() = default;

int Slice_fma::forward(const std::vector<Mat>& bottom_blobs,
                       std::vector<Mat>& top_blobs,
                       const NetOptions& opt) const {
  return slice_x86::forward(*this, bottom_blobs, top_blobs, opt, kSliceLadder,
                            lanes::moves_of<Slice_fma>());
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
