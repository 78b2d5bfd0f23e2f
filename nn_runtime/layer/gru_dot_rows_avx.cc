// The GRU's weight sums in 8-float vectors (also the FMA and AVX2 levels':
// the products are rounded before they are added).
#include <immintrin.h>

#include "nn_runtime/layer/internal/gru_dot_rows.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

struct GruDotTraits {
  using Vec = __m256;
  static constexpr int kLanes = 8;
  // Nine running sums, the three vectors' values, a row and a product in 16
  // registers.
  static constexpr int kTileRows = 3;
  static constexpr int kTileVectors = 3;
  static constexpr int kSingleRows = 8;
  static Vec Zero() { return _mm256_setzero_ps(); }
  static Vec Load(const float* p) { return _mm256_loadu_ps(p); }
  static Vec Keep(Vec v) {
    __asm__("" : "+x"(v));
    return v;
  }
  static Vec Add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  static Vec Mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  static float Sum(Vec v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
  }
};

}  // namespace

void gru_dot_rows(const float* a, size_t a_stride, int rows, const float* b, size_t b_stride,
                  int vectors, int n, float* out, size_t out_vector_stride) {
  gru_dot_rows_kernel<GruDotTraits>(a, a_stride, rows, b, b_stride, vectors, n, out,
                                    out_vector_stride);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
