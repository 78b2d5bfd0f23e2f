// Deconvolution1D's scatter at the FMA level (8 lanes; products rounded, then added): 5 output
// channels × 2 vectors of positions. The 10 sums, the 2 input vectors, a broadcast weight and a
// product fill 14 of the 16 registers; 4 × 3 sums spilled once the product needs a register of
// its own.
#include "nn_runtime/layer/x86/deconvolution1d_x86.h"

#include "nn_runtime/layer/x86/internal/deconvolution1d_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

namespace {

struct Deconv1dLevel {
  using V = fma::V8;
  static constexpr int kOutBlock = 5;
  static constexpr int kVectors = 2;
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

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
