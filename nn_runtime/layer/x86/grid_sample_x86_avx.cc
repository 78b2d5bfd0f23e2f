// GridSample, AVX: the shared table walk over this level's vectors.
#include "nn_runtime/layer/x86/grid_sample_x86.h"
#include "nn_runtime/layer/x86/internal/grid_sample_kernels.h"
#include "nn_runtime/layer/x86/internal/grid_sample_table.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

// Samples a grid at the AVX level by handing the shared forward one kernel per packing; the
// layer's parameters reach it through the object itself.
GridSample_avx::GridSample_avx() {
  supports_packing = true;
}

GridSample_avx::~GridSample_avx() = default;

int GridSample_avx::forward(const std::vector<Mat>& bottom_blobs,
                            std::vector<Mat>& top_blobs,
                            const NetOptions& opt) const {
  // The slots stand for packings 1, 4, 8 and 16. The last is null because an AVX vector holds
  // eight floats at most.
  static const grid_sample_x86::Kernels kernels = {&grid_sample_kernel<GridSampleLaneOf1>,
                                                   &grid_sample_kernel<V4>, &grid_sample_kernel<V8>,
                                                   nullptr};
  return grid_sample_x86::forward(*this, bottom_blobs, top_blobs, opt, kernels);
}

}  // namespace avx

}  // namespace vexa
}  // namespace mirava
