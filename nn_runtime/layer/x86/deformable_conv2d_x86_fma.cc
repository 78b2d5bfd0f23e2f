// DeformableConv2D, FMA (8 lanes, fused): the shared kernels over this level's vectors.
#include "nn_runtime/layer/x86/deformable_conv2d_x86.h"

#include "nn_runtime/layer/x86/internal/deformable_conv2d_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

namespace {

struct DeformLevel {
  static constexpr int kMaxPacking = 8;
  using V4 = fma::V4;
  using V8 = fma::V8;
  using V16 = fma::V8;
};

const DeformableConv2DKernels kDeformableKernels = {
    &deformable_kernels::deformable_fill_columns<DeformLevel>,
    &deformable_kernels::deformable_direct<DeformLevel>};

}  // namespace

DeformableConv2D_fma::DeformableConv2D_fma() : DeformableConv2D_x86(8, kDeformableKernels) {}
DeformableConv2D_fma::~DeformableConv2D_fma() = default;

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
