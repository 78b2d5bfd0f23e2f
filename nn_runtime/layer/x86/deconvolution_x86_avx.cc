// Deconvolution, AVX: the kernels at packings up to 8 (unfused: every product rounded before its
// add); the frame is Deconvolution_simd's (deconvolution_x86.cc).
#include "nn_runtime/layer/x86/deconvolution_x86.h"

#include "nn_runtime/layer/x86/internal/deconvolution_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

namespace {

// Plugs the AVX kernels into the shared deconvolution frame. The traits choose the vector types
// for the direct and scatter templates, and a constant record carries both instantiations with
// their packing limit. create_pipeline passes the limit on to lay out the weights, and forward
// passes the record to run whichever path was prepared.
struct DeconvolutionLevelAvx {
  using V4 = avx::V4;
  using V8 = avx::V8;
  using V16 = avx::V8;
  static constexpr int kMaxPacking = 8;
  static constexpr bool kFused = false;
  static constexpr bool kPairedFour = false;
};

void deconvolution_direct_avx(const DeconvolutionGeometry& g) {
  deconvolution_kernels::direct<DeconvolutionLevelAvx>(g);
}

void deconvolution_scatter_avx(const DeconvolutionGeometry& g) {
  deconvolution_kernels::scatter<DeconvolutionLevelAvx>(g);
}

// With a limit of 8, 24 channels are packed by 8, 12 by 4 and 6 by 1. Keep it equal to
// kMaxPacking.
const DeconvolutionKernels kDeconvolutionKernelsAvx = {8, &deconvolution_direct_avx,
                                                       &deconvolution_scatter_avx};

}  // namespace

Deconvolution_avx::Deconvolution_avx() = default;

Deconvolution_avx::~Deconvolution_avx() = default;

int Deconvolution_avx::create_pipeline(const NetOptions& opt) {
  return create_pipeline_at(kDeconvolutionKernelsAvx.max_packing, opt);
}

int Deconvolution_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return forward_at(kDeconvolutionKernelsAvx, bottom_blob, top_blob, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
