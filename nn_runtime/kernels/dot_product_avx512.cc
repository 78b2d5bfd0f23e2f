/*
 * Supplies 512-bit traits to the shared dot-product template, whose loops then take 32 floats at a
 * time, next 16, next single ones. The vector steps round once per fused multiply-add.
 */
#include <immintrin.h>

#include "nn_runtime/kernels/internal/dot_product_isa.h"
#include "nn_runtime/kernels/internal/dot_product_kernel.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

struct Traits {
  using Vec = __m512;
  static constexpr int kLanes = 16;
  static Vec Zero() { return _mm512_setzero_ps(); }
  static Vec Load(const float* p) { return _mm512_loadu_ps(p); }
  static Vec Add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  static Vec MulAdd(Vec a, Vec b, Vec acc) { return _mm512_fmadd_ps(a, b, acc); }
  static float Sum(Vec v) {
    // Folds sixteen lanes to eight, four, two and one. The 256-bit extract needs AVX512DQ, not
    // just the AVX512F that the other 512-bit calls use.
    const __m256 half = _mm256_add_ps(_mm512_extractf32x8_ps(v, 0), _mm512_extractf32x8_ps(v, 1));
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(half), _mm256_extractf128_ps(half, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
  }
};

}  // namespace

float DotProduct(const float* a, const float* b, int n) {
  return DotProductKernel<Traits>(a, b, n);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
