// LSTM, AVX-512: two units per 8-lane row, fused. The gate sums run on
// 16-lane vectors that hold two of a row's four 8-lane accumulators side by
// side (0 with 1, 2 with 3): one 16-float load takes the row's packed
// elements k and k + 1, multiplied by x[k] in the low eight lanes and
// x[k + 1] in the high eight. Each accumulator takes the same terms in the
// same order as with 8-lane vectors, so the sums are the same bit for bit.
#include "nn_runtime/layer/x86/lstm_x86.h"

#include <immintrin.h>

#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/lstm_kernels.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

// Lanes 0-7 from lane 0 of the source, lanes 8-15 from lane 1; and from
// lanes 2 and 3.
inline __m512i pair_index_low() {
  return _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
}
inline __m512i pair_index_high() {
  return _mm512_set_epi32(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2);
}

// acc01 += v[k] · elements k, k + 1 of the low half, for the last k alone.
inline __m512 add_low_term(float v, const float* element, __m512 acc01) {
  return _mm512_mask3_fmadd_ps(_mm512_set1_ps(v), _mm512_zextps256_ps512(_mm256_loadu_ps(element)),
                               acc01, 0x00FF);
}

struct WideRowKernels {
  // The bias and input terms of R packed rows for S steps: each load of a
  // pair of input values serves R rows, each weight load S steps.
  static constexpr int kInputRows = 2;
  template <int S, int R>
  static void input(const float* const* x,
                    int input,
                    const float* weights,
                    const float* bias,
                    float* const* steps) {
    const size_t stride = static_cast<size_t>(input) * 8;
    const __m512i low = pair_index_low();
    const __m512i high = pair_index_high();
    __m512 acc01[R][S], acc23[R][S];
#pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
      const __m512 bias01 = _mm512_zextps256_ps512(_mm256_loadu_ps(bias + r * 8));
#pragma GCC unroll 16
      for (int s = 0; s < S; s++) {
        acc01[r][s] = bias01;
        acc23[r][s] = _mm512_setzero_ps();
      }
    }
    int k = 0;
    for (; k + 4 <= input; k += 4) {
      __m512 w01[R], w23[R];
#pragma GCC unroll 16
      for (int r = 0; r < R; r++) {
        w01[r] = _mm512_loadu_ps(weights + r * stride + k * 8);
        w23[r] = _mm512_loadu_ps(weights + r * stride + k * 8 + 16);
      }
#pragma GCC unroll 16
      for (int s = 0; s < S; s++) {
        const __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(x[s] + k));
        const __m512 v01 = _mm512_permutexvar_ps(low, v);
        const __m512 v23 = _mm512_permutexvar_ps(high, v);
#pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
          acc01[r][s] = _mm512_fmadd_ps(v01, w01[r], acc01[r][s]);
          acc23[r][s] = _mm512_fmadd_ps(v23, w23[r], acc23[r][s]);
        }
      }
    }
    for (; k < input; k++)
#pragma GCC unroll 16
      for (int r = 0; r < R; r++)
#pragma GCC unroll 16
        for (int s = 0; s < S; s++)
          acc01[r][s] = add_low_term(x[s][k], weights + r * stride + k * 8, acc01[r][s]);
#pragma GCC unroll 16
    for (int r = 0; r < R; r++)
#pragma GCC unroll 16
      for (int s = 0; s < S; s++) {
        _mm512_storeu_ps(steps[s] + r * 32, acc01[r][s]);
        _mm512_storeu_ps(steps[s] + r * 32 + 16, acc23[r][s]);
      }
  }

  // The recurrent terms of P packed rows, then the sum of each row's four
  // accumulators, (0 + 1) + (2 + 3), into gates.
  template <int P>
  static void recurrent(const float* terms,
                        const float* hidden,
                        int units,
                        const float* weights,
                        float* gates) {
    const size_t stride = static_cast<size_t>(units) * 8;
    const __m512i low = pair_index_low();
    const __m512i high = pair_index_high();
    __m512 acc01[P], acc23[P];
#pragma GCC unroll 16
    for (int q = 0; q < P; q++) {
      acc01[q] = _mm512_loadu_ps(terms + q * 32);
      acc23[q] = _mm512_loadu_ps(terms + q * 32 + 16);
    }
    int k = 0;
    for (; k + 4 <= units; k += 4) {
      const __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(hidden + k));
      const __m512 h01 = _mm512_permutexvar_ps(low, v);
      const __m512 h23 = _mm512_permutexvar_ps(high, v);
#pragma GCC unroll 16
      for (int q = 0; q < P; q++) {
        acc01[q] = _mm512_fmadd_ps(h01, _mm512_loadu_ps(weights + q * stride + k * 8), acc01[q]);
        acc23[q] =
            _mm512_fmadd_ps(h23, _mm512_loadu_ps(weights + q * stride + k * 8 + 16), acc23[q]);
      }
    }
    for (; k < units; k++)
#pragma GCC unroll 16
      for (int q = 0; q < P; q++)
        acc01[q] = add_low_term(hidden[k], weights + q * stride + k * 8, acc01[q]);
#pragma GCC unroll 16
    for (int q = 0; q < P; q++) {
      const __m256 a01 =
          _mm256_add_ps(_mm512_castps512_ps256(acc01[q]), _mm512_extractf32x8_ps(acc01[q], 1));
      const __m256 a23 =
          _mm256_add_ps(_mm512_castps512_ps256(acc23[q]), _mm512_extractf32x8_ps(acc23[q], 1));
      _mm256_storeu_ps(gates + q * 8, _mm256_add_ps(a01, a23));
    }
  }
};

}  // namespace

LSTM_avx512::LSTM_avx512() = default;

LSTM_avx512::~LSTM_avx512() = default;

int LSTM_avx512::create_pipeline(const NetOptions&) {
  return lstm_x86::lstm_pack_weights<V8>(*this);
}

void LSTM_avx512::run_lstm_direction(const Pass& pass) const {
  run_lstm_direction_avx512(pass);
}

void LSTM_avx512::run_lstm_direction_avx512(const Pass& pass) const {
  lstm_x86::lstm_run_direction<V8, V4, 4, 4, WideRowKernels>(
      pass, *this, [&](float* out_row) { project(pass, out_row); });
}

size_t LSTM_avx512::pass_scratch_floats(int steps) const {
  return lstm_x86::input_terms_floats<V8>(cell_units, steps);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
