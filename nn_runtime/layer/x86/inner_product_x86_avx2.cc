// InnerProduct, the FMA class's int8 kernels on AVX2: the same exact sums
// with 256-bit integer multiplies, the same fused dequantisation and
// activations as the class's own kernels.
#include "nn_runtime/layer/x86/inner_product_x86.h"
#include "nn_runtime/layer/x86/internal/inner_product_kernels.h"
#include "nn_runtime/layer/x86/internal/simd.h"

namespace mirava {
namespace vexa {
namespace avx2 {

struct InnerProductTag {
  static constexpr bool kRoundInstruction = true;
};

namespace {

struct InnerProductLevel {
  using V8 = simd::F32x8<InnerProductTag, true>;
  using V4 = simd::F32x4<InnerProductTag, true>;
  // The activations are the FMA class's own (built in its FMA object).
  using Layer = fma::InnerProduct_fma;
  static constexpr bool kAvx2 = true;
};

}  // namespace

void inner_product_int8_rows(const int16_t* x,
                             size_t stride,
                             int rows,
                             bool packed4,
                             const int8_t* weights,
                             bool packed8,
                             const float* factors,
                             const float* bias,
                             int N,
                             int K,
                             int activation_type,
                             const Mat& activation_args,
                             float* out) {
  inner_product_kernels::int8_rows<InnerProductLevel>(x, stride, rows, packed4, weights, packed8,
                                                      factors, bias, N, K, activation_type,
                                                      activation_args, out);
}

}  // namespace avx2
}  // namespace vexa
}  // namespace mirava
