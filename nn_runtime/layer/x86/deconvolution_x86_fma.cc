// Deconvolution, FMA: the kernels at packings up to 8 (fused multiply-adds); the
// frame is Deconvolution_simd's (deconvolution_x86.cc).
#include "nn_runtime/layer/x86/deconvolution_x86.h"

#include "nn_runtime/layer/x86/internal/deconvolution_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

namespace {

// Connects the FMA kernels to the shared deconvolution frame: traits select vector types and fused
// arithmetic, the templates turn them into a direct and a scatter function, and a record holds
// both beside the packing limit. The same record serves create_pipeline and forward, so weights
// are laid out for the kernels that read them.
struct DeconvolutionLevelFma {
  using V4 = fma::V4;
  using V8 = fma::V8;
  using V16 = fma::V8;
  static constexpr int kMaxPacking = 8;
  static constexpr bool kFused = true;
  static constexpr bool kPairedFour = false;
};

void deconvolution_direct_fma(const DeconvolutionGeometry& g) {
  deconvolution_kernels::direct<DeconvolutionLevelFma>(g);
}

void deconvolution_scatter_fma(const DeconvolutionGeometry& g) {
  deconvolution_kernels::scatter<DeconvolutionLevelFma>(g);
}

// The limit of 8 makes 16 channels two groups of 8, never one of 16; kMaxPacking has to say the
// same.
const DeconvolutionKernels kDeconvolutionKernelsFma = {8, &deconvolution_direct_fma,
                                                       &deconvolution_scatter_fma};

}  // namespace

Deconvolution_fma::Deconvolution_fma() = default;

Deconvolution_fma::~Deconvolution_fma() = default;

int Deconvolution_fma::create_pipeline(const NetOptions& opt) {
  return create_pipeline_at(kDeconvolutionKernelsFma.max_packing, opt);
}

int Deconvolution_fma::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return forward_at(kDeconvolutionKernelsFma, bottom_blob, top_blob, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
