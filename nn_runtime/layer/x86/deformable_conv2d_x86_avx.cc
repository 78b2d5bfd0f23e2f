// DeformableConv2D, AVX (8 lanes, multiply then add): the shared kernels over this level's vectors.
#include "nn_runtime/layer/x86/deformable_conv2d_x86.h"

#include "nn_runtime/layer/x86/internal/deformable_conv2d_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

namespace {

struct DeformLevel {
  static constexpr int kMaxPacking = 8;
  using V4 = avx::V4;
  using V8 = avx::V8;
  using V16 = avx::V8;
};

const DeformableConv2DKernels kDeformableKernels = {
    &deformable_kernels::deformable_fill_columns<DeformLevel>,
    &deformable_kernels::deformable_direct<DeformLevel>};

}  // namespace

DeformableConv2D_avx::DeformableConv2D_avx() : DeformableConv2D_x86(8, kDeformableKernels) {}
DeformableConv2D_avx::~DeformableConv2D_avx() = default;

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
