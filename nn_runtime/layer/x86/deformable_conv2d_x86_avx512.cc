// DeformableConv2D, AVX-512 (16 lanes, fused): the shared kernels over this level's vectors.
#include "nn_runtime/layer/x86/deformable_conv2d_x86.h"

#include "nn_runtime/layer/x86/internal/deformable_conv2d_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

struct DeformLevel {
  static constexpr int kMaxPacking = 16;
  using V4 = avx512::V4;
  using V8 = avx512::V8;
  using V16 = avx512::V16;
};

const DeformableConv2DKernels kDeformableKernels = {
    &deformable_kernels::deformable_fill_columns<DeformLevel>,
    &deformable_kernels::deformable_direct<DeformLevel>};

}  // namespace

DeformableConv2D_avx512::DeformableConv2D_avx512() : DeformableConv2D_x86(16, kDeformableKernels) {}
DeformableConv2D_avx512::~DeformableConv2D_avx512() = default;

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
