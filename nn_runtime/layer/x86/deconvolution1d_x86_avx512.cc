// Deconvolution1D's scatter at the AVX-512 level (16 lanes; products rounded, then added): 6
// output channels × 4 vectors of positions.
#include "nn_runtime/layer/x86/deconvolution1d_x86.h"

#include "nn_runtime/layer/x86/internal/deconvolution1d_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

struct Deconv1dLevel {
  using V = avx512::V16;
  static constexpr int kOutBlock = 6;
  static constexpr int kVectors = 4;
};

}  // namespace

int deconvolution1d_rows(const float* input,
                         int inw,
                         int inh,
                         const float* weights,
                         const float* bias,
                         int outh,
                         int kernel,
                         int stride,
                         int dilation,
                         int full_w,
                         float* out,
                         Allocator* temp_alloc) {
  return deconv1d_kernels::deconvolve_rows<Deconv1dLevel>(
      input, inw, inh, weights, bias, outh, kernel, stride, dilation, full_w, out, temp_alloc);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
