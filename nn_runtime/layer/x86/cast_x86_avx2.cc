// The bfloat16 and int8 row kernels on AVX2, which Cast_avx and Cast_fma
// call where the processor has AVX2.
#include "nn_runtime/layer/x86/cast_x86.h"

#include "nn_runtime/layer/x86/internal/cast_kernels.h"

namespace mirava {
namespace vexa {
namespace avx2 {
namespace {

struct CastTag {};

}  // namespace

void cast_fp32_to_bf16_avx2(const void* in, void* out, size_t n) {
  cast_kernels::fp32_to_bf16_avx2<CastTag>(in, out, n);
}

void cast_bf16_to_fp32_avx2(const void* in, void* out, size_t n) {
  cast_kernels::bf16_to_fp32_avx2<CastTag>(in, out, n);
}

void cast_int8_to_fp32_avx2(const void* in, void* out, size_t n) {
  cast_kernels::int8_to_fp32_avx2<CastTag>(in, out, n);
}

}  // namespace avx2
}  // namespace vexa
}  // namespace mirava
