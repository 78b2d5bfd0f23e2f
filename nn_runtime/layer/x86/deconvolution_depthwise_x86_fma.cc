// DeconvolutionDepthWise, FMA: the depthwise gather at packings up to 8;
// the frame is DeconvolutionDepthWise_simd's (deconvolution_depthwise_x86.cc).
#include "nn_runtime/layer/x86/deconvolution_depthwise_x86.h"

#include "nn_runtime/layer/x86/internal/deconvolution_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

namespace {

// Supplies the FMA side of the depthwise deconvolution: the traits here select the vector types
// for the shared gather template, and a constant record pairs the resulting function with its
// packing limit. create_pipeline hands the frame that limit and forward hands it the whole record,
// so the packing prepared and the kernel run come from one source.
struct DeconvolutionDepthWiseLevelFma {
  using V4 = fma::V4;
  using V8 = fma::V8;
  using V16 = fma::V8;
  static constexpr int kMaxPacking = 8;
  static constexpr bool kFused = true;
  // The packed activation.
  using ActivationSteps = vector_math::DepthwiseSteps;
};

void deconvolution_depthwise_gather_fma(const DeconvolutionGeometry& g) {
  deconvolution_kernels::depthwise<DeconvolutionDepthWiseLevelFma>(g);
}

// The 8 has to agree with kMaxPacking above: the frame is told this number, while the template is
// compiled for the other.
const DeconvolutionDepthWiseKernels kDeconvolutionDepthWiseKernelsFma = {
    8, &deconvolution_depthwise_gather_fma};

}  // namespace

DeconvolutionDepthWise_fma::DeconvolutionDepthWise_fma() = default;

DeconvolutionDepthWise_fma::~DeconvolutionDepthWise_fma() = default;

int DeconvolutionDepthWise_fma::create_pipeline(const NetOptions& opt) {
  return create_pipeline_at(kDeconvolutionDepthWiseKernelsFma.max_packing, opt);
}

int DeconvolutionDepthWise_fma::forward(const Mat& bottom_blob,
                                        Mat& top_blob,
                                        const NetOptions& opt) const {
  return forward_at(kDeconvolutionDepthWiseKernelsFma, bottom_blob, top_blob, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
