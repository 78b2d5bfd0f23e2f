// DeconvolutionDepthWise, AVX: the depthwise gather at packings up to 8;
// the frame is DeconvolutionDepthWise_simd's (deconvolution_depthwise_x86.cc).
#include "nn_runtime/layer/x86/deconvolution_depthwise_x86.h"

#include "nn_runtime/layer/x86/internal/deconvolution_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

namespace {

// Compile-time choices for the shared gather template. V16 aliases the 8-lane type, since packing
// stops at 8, and AVX alone has no fused multiply-add.
struct DeconvolutionDepthWiseLevelAvx {
  using V4 = avx::V4;
  using V8 = avx::V8;
  using V16 = avx::V8;
  static constexpr int kMaxPacking = 8;
  static constexpr bool kFused = false;
  // The packed activation.
  using ActivationSteps = vector_math::LayerSteps;
};

// Gives the template instance a plain function address for the table below.
void deconvolution_depthwise_gather_avx(const DeconvolutionGeometry& g) {
  deconvolution_kernels::depthwise<DeconvolutionDepthWiseLevelAvx>(g);
}

// The 8 must equal kMaxPacking, since it decides how create_pipeline packs the kernels this gather
// reads.
const DeconvolutionDepthWiseKernels kDeconvolutionDepthWiseKernelsAvx = {
    8, &deconvolution_depthwise_gather_avx};

}  // namespace

DeconvolutionDepthWise_avx::DeconvolutionDepthWise_avx() = default;

DeconvolutionDepthWise_avx::~DeconvolutionDepthWise_avx() = default;

// With this limit 24 channels pack by 8, 12 by 4 and 6 not at all.
int DeconvolutionDepthWise_avx::create_pipeline(const NetOptions& opt) {
  return create_pipeline_at(kDeconvolutionDepthWiseKernelsAvx.max_packing, opt);
}

int DeconvolutionDepthWise_avx::forward(const Mat& bottom_blob,
                                        Mat& top_blob,
                                        const NetOptions& opt) const {
  return forward_at(kDeconvolutionDepthWiseKernelsAvx, bottom_blob, top_blob, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
