// Deconvolution, AVX-512: the kernels at packings up to 16 (fused multiply-adds); the
// frame is Deconvolution_simd's (deconvolution_x86.cc).
#include "nn_runtime/layer/x86/deconvolution_x86.h"

#include "nn_runtime/layer/x86/internal/deconvolution_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

// Provides the AVX-512 build of deconvolution by instantiating the shared direct and scatter
// templates with this level's vector types. The two functions and the packing limit travel in one
// record, which create_pipeline consults for the weight layout and forward hands to the frame.
// Here the three vector names stand for three different types, since packing 16 is in use.
struct DeconvolutionLevelAvx512 {
  using V4 = avx512::V4;
  using V8 = avx512::V8;
  using V16 = avx512::V16;
  static constexpr int kMaxPacking = 16;
  static constexpr bool kFused = true;
  static constexpr bool kPairedFour = false;
};

void deconvolution_direct_avx512(const DeconvolutionGeometry& g) {
  deconvolution_kernels::direct<DeconvolutionLevelAvx512>(g);
}

void deconvolution_scatter_avx512(const DeconvolutionGeometry& g) {
  deconvolution_kernels::scatter<DeconvolutionLevelAvx512>(g);
}

// A limit of 16 opens the widest packing: 48 channels go by 16, 24 by 8 and 20 by 4. It must match
// kMaxPacking.
const DeconvolutionKernels kDeconvolutionKernelsAvx512 = {16, &deconvolution_direct_avx512,
                                                          &deconvolution_scatter_avx512};

}  // namespace

Deconvolution_avx512::Deconvolution_avx512() = default;

Deconvolution_avx512::~Deconvolution_avx512() = default;

int Deconvolution_avx512::create_pipeline(const NetOptions& opt) {
  return create_pipeline_at(kDeconvolutionKernelsAvx512.max_packing, opt);
}

int Deconvolution_avx512::forward(const Mat& bottom_blob,
                                  Mat& top_blob,
                                  const NetOptions& opt) const {
  return forward_at(kDeconvolutionKernelsAvx512, bottom_blob, top_blob, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
