// Cast, SSE2 (the baseline): half precision by the generic rule, int8 and
// bfloat16 eight scalars at a time.
#include "nn_runtime/layer/x86/cast_x86.h"

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/internal/cast_kernels.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

struct CastTag {};

Cast::RowKernel cast_kernel(int input_type, int output_type) {
  if (input_type == kCastFloat32)
    return output_type == kCastFloat16 ? Cast::fp32_to_fp16_row
                                       : cast_kernels::fp32_to_bf16_sse2<CastTag>;
  if (input_type == kCastFloat16)
    return Cast::fp16_to_fp32_row;
  if (input_type == kCastInt8)
    return cast_kernels::int8_to_fp32_sse2<CastTag>;
  return cast_kernels::bf16_to_fp32_sse2<CastTag>;
}

}  // namespace

Cast_sse2::Cast_sse2() {
  supports_packing = true;
}

Cast_sse2::~Cast_sse2() = default;

int Cast_sse2::forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const {
  size_t n = 0;
  const int result = prepare_top(bottom_blob, top_blob, opt, &n);
  if (result != 0 || n == 0)
    return result;
  convert_rows(bottom_blob, top_blob, n, cast_kernel(input_type, output_type));
  return 0;
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
