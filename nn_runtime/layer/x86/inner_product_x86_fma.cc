// InnerProduct, FMA: the shared kernels at 8 and 4 fused lanes; half
// weights widened with F16C; int8 sums on AVX2 where it is present.
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/inner_product_x86.h"
#include "nn_runtime/layer/x86/internal/inner_product_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace fma {
namespace {

struct InnerProductLevel {
  using V8 = fma::V8;
  using V4 = fma::V4;
  using Layer = InnerProduct_fma;
  static constexpr bool kAvx2 = false;
};

// innerproduct_gemm_fp32 and innerproduct_gemm_fp16 of this class: a 2-D
// input of K columns into `top` against weights grouped by P. `widened`
// (null, or room for InnerProduct_x86::kHalfWidenedOutputs · K floats):
// where a batch of several row groups of 8 meets weights grouped by 8, each
// run of outputs' halves widened there once for every row group.
void innerproduct_gemm_fp32_fma(const Mat& bottom,
                                Mat& top,
                                const Mat& packed_weights,
                                const float* bias,
                                int activation_type,
                                const Mat& activation_params,
                                int P) {
  inner_product_kernels::gemm<InnerProductLevel>(bottom, top,
                                                 static_cast<const float*>(packed_weights.data), P,
                                                 bias, activation_type, activation_params);
}

void innerproduct_gemm_fp16_fma(const Mat& bottom,
                                Mat& top,
                                const Mat& packed_weights,
                                const float* bias,
                                int activation_type,
                                const Mat& activation_params,
                                int P,
                                float* widened) {
  inner_product_kernels::gemm_half<InnerProductLevel>(
      bottom, top, static_cast<const uint16_t*>(packed_weights.data), P, bias, activation_type,
      activation_params, widened);
}

}  // namespace

InnerProduct_fma::InnerProduct_fma() = default;

InnerProduct_fma::~InnerProduct_fma() = default;

void InnerProduct_fma::apply_activation_vec8(float* x,
                                             int activation_type,
                                             const Mat& activation_params) {
  inner_product_kernels::activation_vec<V8>(x, activation_type, activation_params);
}

void InnerProduct_fma::apply_activation_vec4(float* x,
                                             int activation_type,
                                             const Mat& activation_params) {
  inner_product_kernels::activation_vec<V4>(x, activation_type, activation_params);
}

int InnerProduct_fma::create_pipeline(const NetOptions& opt) {
  bool half = false;
  const int code = create_pipeline_by8(opt, packed_weights, dequant_scales, half);
  return half ? innerproduct_transform_weights_fp16(opt) : code;
}

int InnerProduct_fma::innerproduct_transform_weights_fp16(const NetOptions& opt) {
  return prepare_fp16(out_packing(output_size, opt),
                      &inner_product_kernels::pack_half_truncated<InnerProductLevel>, opt,
                      packed_weights);
}

int InnerProduct_fma::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return inner_product_kernels::forward<InnerProductLevel>(*this, &innerproduct_gemm_fp32_fma,
                                                           bottom_blob, top_blob, opt);
}

int InnerProduct_fma::forward_int8(const Mat& bottom_blob,
                                   Mat& top_blob,
                                   const NetOptions& opt) const {
  // With AVX2 the int8 sums take 256-bit integer steps.
  return forward_int8_by8(cpu_has_avx2() ? &avx2::inner_product_int8_rows
                                         : &inner_product_kernels::int8_rows<InnerProductLevel>,
                          packed_weights, dequant_scales, bottom_blob, top_blob, opt);
}

int InnerProduct_fma::forward_fp16(const Mat& bottom_blob,
                                   Mat& top_blob,
                                   const NetOptions& opt) const {
  const float* bias = has_bias ? static_cast<const float*>(bias_data.data) : nullptr;
  return forward_float_by8(
      bottom_blob, top_blob, opt,
      [&](const Mat& bottom, Mat& top) {
        // Several row groups of 8 against outputs grouped by 8 share each
        // widened weight.
        Mat widened;
        if (bottom.packing == 8 && prepared_packing == 8 && bottom.h > 1) {
          widened.create(kHalfWidenedOutputs * input_size(), 4u, opt.temp_alloc);
          if (widened.empty())
            return -100;
        }
        innerproduct_gemm_fp16_fma(bottom, top, packed_weights, bias, activation_type,
                                   activation_args, prepared_packing,
                                   static_cast<float*>(widened.data));
        return 0;
      },
      [&](const Mat& x, Mat& top) {
        inner_product_kernels::innerproduct_gemv_fp16<InnerProductLevel>(
            x, top, packed_weights, bias, activation_type, activation_args, prepared_packing);
        return 0;
      });
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
