// InnerProduct, the AVX class's half-weight kernels: AVX with F16C and no
// FMA, every product rounded before its add as in the class's fp32 kernels.
#include "nn_runtime/layer/x86/inner_product_x86.h"
#include "nn_runtime/layer/x86/internal/inner_product_kernels.h"
#include "nn_runtime/layer/x86/internal/simd.h"

namespace mirava {
namespace vexa {
namespace avx_f16c {

// The AVX level's lane types under this object's own tag (simd.h).
struct Tag {
  static constexpr bool kRoundInstruction = true;
};

namespace {

struct InnerProductLevel {
  using V8 = simd::F32x8<Tag, false>;
  using V4 = simd::F32x4<Tag, false>;
  // The activations are the AVX class's own (built in its AVX object).
  using Layer = avx::InnerProduct_avx;
};

}  // namespace

void inner_product_gemm_fp16(const Mat& bottom,
                             Mat& top,
                             const uint16_t* weights,
                             int P,
                             const float* bias,
                             int activation_type,
                             const Mat& activation_args,
                             float* widened) {
  inner_product_kernels::gemm_half<InnerProductLevel>(bottom, top, weights, P, bias,
                                                      activation_type, activation_args, widened);
}

void inner_product_gemv_fp16(const float* x,
                             const uint16_t* weights,
                             int P,
                             const float* bias,
                             int N,
                             int K,
                             int activation_type,
                             const Mat& activation_args,
                             float* out) {
  inner_product_kernels::gemv<InnerProductLevel>(x, weights, P, bias, N, K, activation_type,
                                                 activation_args, out);
}

int innerproduct_transform_weights_fp16(const Mat& weight_data,
                                        Mat& packed_weights,
                                        int num_input,
                                        int num_output,
                                        const NetOptions& opt) {
  return InnerProduct_x86::pack_fp16(weight_data, packed_weights, num_input, num_output,
                                     InnerProduct_x86::out_packing(num_output, opt),
                                     &inner_product_kernels::pack_half_truncated<InnerProductLevel>,
                                     opt);
}

}  // namespace avx_f16c
}  // namespace vexa
}  // namespace mirava
