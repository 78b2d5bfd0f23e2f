// Reshape, AVX: packings 8 and 4 out.
#include "nn_runtime/layer/x86/reshape_x86.h"

#include "nn_runtime/layer/x86/internal/lane_groups.h"
#include "nn_runtime/layer/x86/internal/reshape_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

// Reshapes through the shared reshape_x86::forward, handing it this level's output packings in
// order of preference: with packing on, an extent of 24 gives 8, 12 gives 4 and 6 falls back to 1.
constexpr int kReshapeLadder[] = {8, 4, 1};

}  // namespace

Reshape_avx::Reshape_avx() {
  supports_packing = true;
}

Reshape_avx::~Reshape_avx() = default;

int Reshape_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return reshape_x86::forward(*this, bottom_blob, top_blob, opt, kReshapeLadder,
                              lanes::moves_of<Reshape_avx>());
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
