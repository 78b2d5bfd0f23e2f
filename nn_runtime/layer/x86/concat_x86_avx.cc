// Concat, AVX: packings 8 and 4 out; also the routine of Concat_fma.
#include "nn_runtime/layer/x86/concat_x86.h"

#include "nn_runtime/layer/x86/internal/concat_kernels.h"
#include "nn_runtime/layer/x86/internal/lane_groups.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

// Joins blobs by passing this level's packing ladder and lane moves to the shared
// concat_x86::forward. With packing on, the ladder is tried from the left: 24 joined scalars take
// packing 8, 12 take 4 and 10 take 1.
constexpr int kConcatLadder[] = {8, 4, 1};

}  // namespace

Concat_avx::Concat_avx() {
  supports_packing = true;
}

Concat_avx::~Concat_avx() = default;

// Static, so that a layer of another class can run with this ladder and these moves.
int Concat_avx::forward_with(const Concat& layer,
                             const std::vector<Mat>& bottom_blobs,
                             std::vector<Mat>& top_blobs,
                             const NetOptions& opt) {
  return concat_x86::forward(layer, bottom_blobs, top_blobs, opt, kConcatLadder,
                             lanes::moves_of<Concat_avx>());
}

int Concat_avx::forward(const std::vector<Mat>& bottom_blobs,
                        std::vector<Mat>& top_blobs,
                        const NetOptions& opt) const {
  return forward_with(*this, bottom_blobs, top_blobs, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
