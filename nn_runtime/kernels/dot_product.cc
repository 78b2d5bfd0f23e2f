/*
 * Chooses a dot-product kernel at run time from the detected instruction-set level and supplies
 * the SSE2 float kernel, the lowest step of that choice. Float calls go through a function pointer
 * looked up on each call, while int8 calls test for AVX2, then XOP, and otherwise use the scalar
 * loop.
 */
#include "nn_runtime/kernels/dot_product.h"

#include <emmintrin.h>

#include "nn_runtime/kernels/internal/dot_product_isa.h"
#include "nn_runtime/kernels/internal/dot_product_kernel.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

struct Traits {
  using Vec = __m128;
  static constexpr int kLanes = 4;
  static Vec Zero() { return _mm_setzero_ps(); }
  static Vec Load(const float* p) { return _mm_loadu_ps(p); }
  static Vec Add(Vec a, Vec b) { return _mm_add_ps(a, b); }
  static Vec MulAdd(Vec a, Vec b, Vec acc) { return _mm_add_ps(_mm_mul_ps(a, b), acc); }
  static float Sum(Vec v) {
    // For v = {1, 2, 3, 4}, high starts with 3, 4, pair starts with 4, 6, and the last add gives
    // 10.
    const __m128 high = _mm_movehl_ps(v, v);
    const __m128 pair = _mm_add_ps(v, high);
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
  }
};

float DotProduct(const float* a, const float* b, int n) {
  return DotProductKernel<Traits>(a, b, n);
}

}  // namespace
}  // namespace sse2

float dot_product_reference(const float* a, const float* b, int n) {
  float sum = 0.f;
  for (int i = 0; i < n; ++i)
    sum += a[i] * b[i];
  return sum;
}

int32_t dot_product_int8_reference(const int8_t* a, const int8_t* b, int n) {
  // A product reaches at most 128 * 128 = 16384, so 32 bits hold the sum of any 131071 elements.
  int32_t sum = 0;
  for (int i = 0; i < n; ++i)
    sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

DotProductFunction dot_product_function(IsaLevel level) {
  switch (level) {
    case IsaLevel::kAvx512:
      return &avx512::DotProduct;
    case IsaLevel::kAvx2:
    case IsaLevel::kFma:
      return &fma::DotProduct;
    case IsaLevel::kAvx:
      return &avx::DotProduct;
    case IsaLevel::kSse2:
      return &sse2::DotProduct;
  }
  return &sse2::DotProduct;
}

float dot_product(const float* a, const float* b, int n) {
  return dot_product_function(cpu_isa_level())(a, b, n);
}

int32_t dot_product_int8(const int8_t* a, const int8_t* b, int n) {
  // Relies on the levels being ordered, so AVX-512 processors take the AVX2 kernel too.
  if (cpu_isa_level() >= IsaLevel::kAvx2)
    return avx2::DotProductInt8(a, b, n);
  if (cpu_has_xop())
    return xop::DotProductInt8(a, b, n);
  return dot_product_int8_reference(a, b, n);
}

}  // namespace vexa
}  // namespace mirava
