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

// The AVX build of innerproduct_gemm_fp16.
void innerproduct_gemm_fp16_avx(const Mat& bottom,
                                Mat& top,
                                const Mat& packed_weights,
                                const float* bias,
                                int activation_type,
                                const Mat& activation_params,
                                int P) {
  // The unfused level has no use for widened weights.
  inner_product_kernels::gemm_half<InnerProductLevel>(
      bottom, top, static_cast<const uint16_t*>(packed_weights.data), P, bias, activation_type,
      activation_params, nullptr);
}

}  // namespace

void innerproduct_gemm_fp16(const Mat& bottom,
                            Mat& top,
                            const Mat& packed_weights,
                            const Mat& bias_data,
                            int activation_type,
                            const Mat& activation_params,
                            int P) {
  innerproduct_gemm_fp16_avx(bottom, top, packed_weights, static_cast<const float*>(bias_data.data),
                             activation_type, activation_params, P);
}

void innerproduct_gemv_fp16(const Mat& x,
                            Mat& top,
                            const Mat& packed_weights,
                            const Mat& bias_data,
                            int activation_type,
                            const Mat& activation_params,
                            int P) {
  inner_product_kernels::innerproduct_gemv_fp16<InnerProductLevel>(
      x, top, packed_weights, static_cast<const float*>(bias_data.data), activation_type,
      activation_params, P);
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
