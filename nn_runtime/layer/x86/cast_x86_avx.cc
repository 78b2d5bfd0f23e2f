// Cast, AVX: half precision with F16C where the processor has it, bfloat16
// on AVX2 where it has that, int8 eight scalars at a time.
#include "nn_runtime/layer/x86/cast_x86.h"

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/internal/cast_kernels.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

struct CastTag {};

Cast::RowKernel cast_kernel(int input_type, int output_type) {
  if (input_type == kCastFloat32 && output_type == kCastFloat16)
    return cpu_has_f16c() ? fma::cast_fp32_to_fp16_f16c : Cast::fp32_to_fp16_row;
  if (input_type == kCastFloat16)
    return cpu_has_f16c() ? fma::cast_fp16_to_fp32_f16c : Cast::fp16_to_fp32_row;
  if (input_type == kCastInt8)
    return cpu_has_avx2() ? avx2::cast_int8_to_fp32_avx2 : cast_kernels::int8_to_fp32_avx<CastTag>;
  if (input_type == kCastFloat32)
    return cpu_has_avx2() ? avx2::cast_fp32_to_bf16_avx2 : cast_kernels::fp32_to_bf16_sse2<CastTag>;
  return cpu_has_avx2() ? avx2::cast_bf16_to_fp32_avx2 : cast_kernels::bf16_to_fp32_sse2<CastTag>;
}

}  // namespace

Cast_avx::Cast_avx() {
  supports_packing = true;
}

Cast_avx::~Cast_avx() = default;

int Cast_avx::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  size_t n = 0;
  const int result = prepare_top(bottom_blob, top_blob, opt, &n);
  if (result != 0 || n == 0)
    return result;
  convert_rows(bottom_blob, top_blob, n, cast_kernel(input_type, output_type));
  return 0;
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
