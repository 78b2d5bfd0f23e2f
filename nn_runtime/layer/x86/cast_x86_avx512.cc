// Cast, AVX-512: half precision and int8 sixteen scalars at a time,
// bfloat16 rounded with AVX-512 BF16 where the processor has it.
#include "nn_runtime/layer/x86/cast_x86.h"

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/internal/cast_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

struct CastTag {};

Cast::RowKernel cast_kernel(int input_type, int output_type) {
  if (input_type == kCastFloat32 && output_type == kCastFloat16)
    return cast_kernels::fp32_to_fp16_avx512<CastTag>;
  if (input_type == kCastFloat16)
    return cast_kernels::fp16_to_fp32_avx512<CastTag>;
  if (input_type == kCastInt8)
    return cast_kernels::int8_to_fp32_avx512<CastTag>;
  if (input_type == kCastFloat32) {
    return cpu_has_avx512_bf16() ? avx512bf16::cast_fp32_to_bf16_avx512bf16
                                 : cast_kernels::fp32_to_bf16_avx512<CastTag>;
  }
  return cast_kernels::bf16_to_fp32_avx512<CastTag>;
}

}  // namespace

Cast_avx512::Cast_avx512() {
  supports_packing = true;
}

Cast_avx512::~Cast_avx512() = default;

int Cast_avx512::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  size_t n = 0;
  const int result = prepare_top(bottom_blob, top_blob, opt, &n);
  if (result != 0 || n == 0)
    return result;
  convert_rows(bottom_blob, top_blob, n, cast_kernel(input_type, output_type));
  return 0;
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
