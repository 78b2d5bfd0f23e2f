// DeconvolutionDepthWise, AVX-512: the depthwise gather at packings up to 16;
// the frame is DeconvolutionDepthWise_simd's (deconvolution_depthwise_x86.cc).
#include "nn_runtime/layer/x86/deconvolution_depthwise_x86.h"

#include "nn_runtime/layer/x86/internal/deconvolution_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

// Compile-time choices for the shared gather template. Each vector name has a type of its own
// width here, and the activation steps differ from those of the SSE2 and AVX builds, so results
// may differ in the last bits.
struct DeconvolutionDepthWiseLevelAvx512 {
  using V4 = avx512::V4;
  using V8 = avx512::V8;
  using V16 = avx512::V16;
  static constexpr int kMaxPacking = 16;
  static constexpr bool kFused = true;
  // The packed activation.
  using ActivationSteps = vector_math::DeconvolutionDepthwiseAvx512Steps;
};

void deconvolution_depthwise_gather_avx512(const DeconvolutionGeometry& g) {
  deconvolution_kernels::depthwise<DeconvolutionDepthWiseLevelAvx512>(g);
}

// The 16 must equal kMaxPacking, since it decides how create_pipeline packs the kernels this
// gather reads.
const DeconvolutionDepthWiseKernels kDeconvolutionDepthWiseKernelsAvx512 = {
    16, &deconvolution_depthwise_gather_avx512};

}  // namespace

DeconvolutionDepthWise_avx512::DeconvolutionDepthWise_avx512() = default;

DeconvolutionDepthWise_avx512::~DeconvolutionDepthWise_avx512() = default;

// With this limit 32 channels pack by 16, but 24 only by 8 and 12 by 4, so the gather also meets
// the narrower packings.
int DeconvolutionDepthWise_avx512::create_pipeline(const NetOptions& opt) {
  return create_pipeline_at(kDeconvolutionDepthWiseKernelsAvx512.max_packing, opt);
}

int DeconvolutionDepthWise_avx512::forward(const Mat& bottom_blob,
                                           Mat& top_blob,
                                           const NetOptions& opt) const {
  return forward_at(kDeconvolutionDepthWiseKernelsAvx512, bottom_blob, top_blob, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
