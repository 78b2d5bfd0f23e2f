// Reshape, FMA: packings 8 and 4 out, as the AVX class.
#include "nn_runtime/layer/x86/reshape_x86.h"

#include "nn_runtime/layer/x86/internal/lane_groups.h"
#include "nn_runtime/layer/x86/internal/reshape_kernels.h"

namespace mirava {
namespace vexa {
namespace fma {
namespace {

constexpr int kReshapeLadder[] = {8, 4, 1};

}  // namespace

Reshape_fma::Reshape_fma() {
  supports_packing = true;
}

Reshape_fma::~Reshape_fma() = default;

int Reshape_fma::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return reshape_x86::forward(*this, bottom_blob, top_blob, opt, kReshapeLadder,
                              lanes::moves_of<Reshape_fma>());
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
