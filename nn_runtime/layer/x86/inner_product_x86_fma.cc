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

constexpr InnerProduct_x86::Kernels kInnerProductKernels = {
    &inner_product_kernels::gemm<InnerProductLevel, float>,
    &inner_product_kernels::gemv<InnerProductLevel, float>,
    &inner_product_kernels::gemm_half<InnerProductLevel>,
    &inner_product_kernels::gemv<InnerProductLevel, uint16_t>,
    &inner_product_kernels::int8_rows<InnerProductLevel>,
};

// With AVX2 the int8 sums take 256-bit integer steps.
constexpr InnerProduct_x86::Kernels kInnerProductKernelsAvx2 = {
    &inner_product_kernels::gemm<InnerProductLevel, float>,
    &inner_product_kernels::gemv<InnerProductLevel, float>,
    &inner_product_kernels::gemm_half<InnerProductLevel>,
    &inner_product_kernels::gemv<InnerProductLevel, uint16_t>,
    &avx2::inner_product_int8_rows,
};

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
  return forward_by8(cpu_has_avx2() ? kInnerProductKernelsAvx2 : kInnerProductKernels,
                     packed_weights, dequant_scales, bottom_blob, top_blob, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
