// InnerProduct, AVX: the shared kernels at 8 and 4 lanes, every product
// rounded before its add; the half-weight kernels are built apart with
// F16C (inner_product_x86_avx_f16c.cc) and run only where it is present.
#include "nn_runtime/layer/x86/inner_product_x86.h"
#include "nn_runtime/layer/x86/internal/inner_product_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

// Binds the shared inner-product templates to this instruction level: the batched fp32 kernel, the
// int8 rows and the forward are all instantiated with this type, which hands them the vector types
// and the layer class. Inside it, `Layer` means InnerProduct_avx, not the base class of that name.
struct InnerProductLevel {
  using V8 = avx::V8;
  using V4 = avx::V4;
  using Layer = InnerProduct_avx;
  static constexpr bool kAvx2 = false;
};

// innerproduct_gemm_fp32 of this class: a 2-D input of K columns into
// `top` against fp32 weights grouped by P.
void innerproduct_gemm_fp32_avx(const Mat& bottom,
                                Mat& top,
                                const Mat& packed_weights,
                                const float* bias,
                                int activation_type,
                                const Mat& activation_params,
                                int P) {
  // The weight bytes are read as floats with no check here, so this may run only over weights
  // recorded as kFp32, with P the recorded grouping.
  inner_product_kernels::gemm<InnerProductLevel>(bottom, top,
                                                 static_cast<const float*>(packed_weights.data), P,
                                                 bias, activation_type, activation_params);
}

}  // namespace

InnerProduct_avx::InnerProduct_avx() = default;

InnerProduct_avx::~InnerProduct_avx() = default;

void InnerProduct_avx::apply_activation_vec8(float* x,
                                             int activation_type,
                                             const Mat& activation_params) {
  // No length is passed: the width comes from V8 alone, so `x` must have eight writable floats.
  inner_product_kernels::activation_vec<V8>(x, activation_type, activation_params);
}

void InnerProduct_avx::apply_activation_vec4(float* x,
                                             int activation_type,
                                             const Mat& activation_params) {
  inner_product_kernels::activation_vec<V4>(x, activation_type, activation_params);
}

int InnerProduct_avx::create_pipeline(const NetOptions& opt) {
  bool half = false;
  const int code = create_pipeline_by8(opt, packed_weights, dequant_scales, half);
  // `half` is tested rather than `code`, because a request for the half transform also comes with
  // 0; returning on the code alone would report success with nothing prepared. Below, the
  // transform and the record use the same `opt`, so they agree on P: with packing on, 12 outputs
  // give 4 and 10 give 1.
  if (!half)
    return code;
  // The conversion leaves `weight_data` to its caller.
  return finish_preparation(avx_f16c::innerproduct_transform_weights_fp16(
                                weight_data, packed_weights, input_size(), output_size, opt),
                            Storage::kFp16, out_packing(output_size, opt));
}

int InnerProduct_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  return inner_product_kernels::forward<InnerProductLevel>(*this, &innerproduct_gemm_fp32_avx,
                                                           bottom_blob, top_blob, opt);
}

int InnerProduct_avx::forward_int8(const Mat& bottom_blob,
                                   Mat& top_blob,
                                   const NetOptions& opt) const {
  // `opt` still decides the output packing: with packing on, a batch of 8 rows comes out as 2
  // packed rows, one of 6 stays plain.
  return forward_int8_by8(&inner_product_kernels::int8_rows<InnerProductLevel>, packed_weights,
                          dequant_scales, bottom_blob, top_blob, opt);
}

int InnerProduct_avx::forward_fp16(const Mat& bottom_blob,
                                   Mat& top_blob,
                                   const NetOptions& opt) const {
  // FloatPath keeps only pointers to these lambdas, which live until the call returns, so neither
  // path may be stored for later.
  return forward_float_by8(
      bottom_blob, top_blob, opt,
      [&](const Mat& bottom, Mat& top) {
        avx_f16c::innerproduct_gemm_fp16(bottom, top, packed_weights, bias_data, activation_type,
                                         activation_args, prepared_packing);
        // The kernel returns void, so this path has no error of its own to report.
        return 0;
      },
      [&](const Mat& x, Mat& top) {
        avx_f16c::innerproduct_gemv_fp16(x, top, packed_weights, bias_data, activation_type,
                                         activation_args, prepared_packing);
        return 0;
      });
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
