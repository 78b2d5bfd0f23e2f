// Concat, AVX-512: packings 16, 8 and 4 out.
#include "nn_runtime/layer/x86/concat_x86.h"

#include "nn_runtime/layer/x86/internal/concat_kernels.h"
#include "nn_runtime/layer/x86/internal/lane_groups.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

// Joins blobs through the shared concat_x86::forward with a ladder starting at 16: with packing
// on, 48 joined scalars take 16 and 24 take 8. It must stay descending, since the first divisor
// wins, and end in 1, which stops the search.
constexpr int kConcatLadder[] = {16, 8, 4, 1};

}  // namespace

Concat_avx512::Concat_avx512() {
  supports_packing = true;
}

Concat_avx512::~Concat_avx512() = default;

int Concat_avx512::forward(const std::vector<Mat>& bottom_blobs,
                           std::vector<Mat>& top_blobs,
                           const NetOptions& opt) const {
  return concat_x86::forward(*this, bottom_blobs, top_blobs, opt, kConcatLadder,
                             lanes::moves_of<Concat_avx512>());
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
