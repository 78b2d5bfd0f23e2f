// Slice, AVX-512: packings 16, 8 and 4 out.
#include "nn_runtime/layer/x86/slice_x86.h"

#include "nn_runtime/layer/x86/internal/lane_groups.h"
#include "nn_runtime/layer/x86/internal/slice_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

// The closing 1 catches sizes that no wider packing divides, such as 10; 24 skips 16 and becomes 3
// groups of 8.
constexpr int kSliceLadder[] = {16, 8, 4, 1};

}  // namespace

Slice_avx512::Slice_avx512() {
  supports_packing = true;
}

Slice_avx512::~Slice_avx512() = default;

int Slice_avx512::forward(const std::vector<Mat>& bottom_blobs,
                          std::vector<Mat>& top_blobs,
                          const NetOptions& opt) const {
  // Cutting 48 packed channels into 32, 12 and 4 gives packings 16, 4 and 4, so a 16-packed bottom
  // is first repacked to 4.
  return slice_x86::forward(*this, bottom_blobs, top_blobs, opt, kSliceLadder,
                            lanes::moves_of<Slice_avx512>());
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
