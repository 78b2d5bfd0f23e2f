// InnerProduct, AVX-512: fp32 and half weights packed by 16, 8 or 4, int8
// weights packed by 8; fused multiply-adds, every output row computed as raw
// sums first and then passed through the vector activation.
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/inner_product_x86.h"
#include "nn_runtime/layer/x86/internal/fc_math.h"
#include "nn_runtime/layer/x86/internal/inner_product_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"
#include "nn_runtime/layer/x86/internal/packing_kernels.h"
#include "nn_runtime/layer/x86/internal/scratch_options.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

// The P weights of one input as floats.
inline __m512 inner_product_weights(const float* w, V16) {
  return _mm512_loadu_ps(w);
}
inline __m256 inner_product_weights(const float* w, V8) {
  return _mm256_loadu_ps(w);
}
inline __m128 inner_product_weights(const float* w, V4) {
  return _mm_loadu_ps(w);
}
inline __m512 inner_product_weights(const uint16_t* w, V16) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}
inline __m256 inner_product_weights(const uint16_t* w, V8) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}
inline __m128 inner_product_weights(const uint16_t* w, V4) {
  return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
}

inline float inner_product_weight(float w) {
  return w;
}
inline float inner_product_weight(uint16_t w) {
  return _cvtsh_ss(w);
}

// ---------------------------------------------------------------- batched kernel
// A 2-D input of packing E (E batch rows per element) against weights
// grouped by P outputs; one variant per (E, P), each computing an E x P tile
// over the whole input length so that every weight is read once per E rows.
// fp32 and half weights share the code: a half is widened just before use.

// The fused activation with its arguments read once.
struct InnerProductActivation {
  int type;
  const Mat* args;
  float a0;
  float a1;

  InnerProductActivation(int activation_type, const Mat& activation_args)
      : type(activation_type), args(&activation_args), a0(0.f), a1(0.f) {
    const float* a = static_cast<const float*>(activation_args.data);
    const size_t count = a ? activation_args.total() : 0;
    a0 = count > 0 ? a[0] : 0.f;
    a1 = count > 1 ? a[1] : 0.f;
  }

  float scalar(float v) const { return apply_activation_scalar(v, type, *args); }
};

// The vector activation over `count` floats (a multiple of V's lanes) in
// place, V::kLanes at a time: the width is the accumulators', so the result
// is theirs. Kept out of line: inlined at every store of every variant, its
// polynomials would multiply the compile time.
template <typename V>
__attribute__((noinline)) void inner_product_activate(const InnerProductActivation& act,
                                                      float* p,
                                                      int count) {
  if (act.type < kActivationReLU || act.type > kActivationHardSwish)
    return;
  const typename V::Vec a0 = V::Set1(act.a0);
  const typename V::Vec a1 = V::Set1(act.a1);
  for (int i = 0; i < count; i += V::kLanes)
    V::Store(p + i, fc_math::apply_activation_vector<V>(V::Load(p + i), act.type, a0, a1));
}

// The P weights of one input as floats readable one by one: fp32 weights in
// place, halves widened together into `buffer`.
template <int P>
inline const float* inner_product_weight_floats(const float* w, float*) {
  return w;
}
template <int P>
inline const float* inner_product_weight_floats(const uint16_t* w, float* buffer) {
  static_assert(P == 4 || P == 8, "widths of the row-lane variants");
  if constexpr (P == 4)
    _mm_storeu_ps(buffer, _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w))));
  else
    _mm256_storeu_ps(buffer, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w))));
  return buffer;
}

// Lane q of v to base[q * E].
template <int E>
inline void inner_product_scatter(float* base, __m512 v) {
  const __m512i index = _mm512_setr_epi32(0, E, 2 * E, 3 * E, 4 * E, 5 * E, 6 * E, 7 * E, 8 * E,
                                          9 * E, 10 * E, 11 * E, 12 * E, 13 * E, 14 * E, 15 * E);
  _mm512_i32scatter_ps(base, index, v, 4);
}
template <int E>
inline void inner_product_scatter(float* base, __m256 v) {
  const __m256i index = _mm256_setr_epi32(0, E, 2 * E, 3 * E, 4 * E, 5 * E, 6 * E, 7 * E);
  _mm256_i32scatter_ps(base, index, v, 4);
}
template <int E>
inline void inner_product_scatter(float* base, __m128 v) {
  _mm_i32scatter_ps(base, _mm_setr_epi32(0, E, 2 * E, 3 * E), v, 4);
}

// E <= P: one accumulator per batch row holding the block's P outputs; the
// tile is transposed so that each output element holds its E rows. Blocks
// run outermost and the row groups (`x_step` input and `out_step` output
// floats apart) inside, so that a block's weights are read from memory once
// for the whole batch; every sum still takes its inputs in order.
template <int E, typename V, typename T>
void inner_product_batch_output_lanes(const float* x,
                                      size_t x_step,
                                      int groups,
                                      const T* wp,
                                      const float* bias,
                                      int N,
                                      int K,
                                      const InnerProductActivation& act,
                                      float* out,
                                      size_t out_step) {
  constexpr int P = V::kLanes;
  for (int b = 0; b < N / P; b++) {
    const T* w = wp + static_cast<size_t>(b) * K * P;
    const typename V::Vec start = bias ? V::Load(bias + P * b) : V::Zero();
    for (int j = 0; j < groups; j++) {
      const float* xj = x + j * x_step;
      typename V::Vec acc[E];
#pragma GCC unroll 16
      for (int r = 0; r < E; r++)
        acc[r] = start;
      for (int i = 0; i < K; i++) {
        const typename V::Vec wv = inner_product_weights(w + static_cast<size_t>(P) * i, V());
        const float* xi = xj + static_cast<size_t>(E) * i;
#pragma GCC unroll 16
        for (int r = 0; r < E; r++)
          acc[r] = V::MulAdd(V::Set1(xi[r]), wv, acc[r]);
      }
      float* o = out + j * out_step + static_cast<size_t>(b) * P * E;
      if constexpr (E == 1) {
        V::Store(o, acc[0]);
      } else if constexpr (E == 16 && P == 16) {
        // Transposed in registers and stored whole: output q's 16 rows are
        // lane q of the 16 accumulators.
        packing_kernels::transpose_16x16<Tag>(acc);
#pragma GCC unroll 16
        for (int q = 0; q < 16; q++)
          _mm512_storeu_ps(o + 16 * q, acc[q]);
      } else {
        // Lane q of row r's accumulator is output q of that row: scattered
        // E floats apart, the block's E x P floats come out output-major.
#pragma GCC unroll 16
        for (int r = 0; r < E; r++)
          inner_product_scatter<E>(o + r, acc[r]);
      }
      // The activation acts lane by lane, so it can follow on the stored
      // block.
      inner_product_activate<V>(act, o, E * P);
    }
  }
}

// E = 16, P = 16 over up to kWideBlocks output blocks at once: each pass
// takes half of the element's rows (8) against the blocks' weights, so that
// every widened weight vector serves 8 rows and every broadcast input serves
// the blocks (24 accumulators in flight, against 16 with one block). Each
// sum is still one chain over the inputs in order, from its bias.
constexpr int kWideBlocks = 3;

template <int B, typename T>
inline void inner_product_batch_16x16_pass(const float* x,
                                           const T* w,
                                           size_t w_step,
                                           const float* bias,
                                           int K,
                                           int half,
                                           float* o) {
  __m512 acc[B][8];
#pragma GCC unroll 3
  for (int c = 0; c < B; c++) {
    const __m512 start = bias ? _mm512_loadu_ps(bias + 16 * c) : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int r = 0; r < 8; r++)
      acc[c][r] = start;
  }
  const float* xh = x + 8 * half;
  for (int i = 0; i < K; i++) {
    __m512 wv[B];
#pragma GCC unroll 3
    for (int c = 0; c < B; c++)
      wv[c] = inner_product_weights(w + c * w_step + static_cast<size_t>(16) * i, V16());
    const float* xi = xh + static_cast<size_t>(16) * i;
#pragma GCC unroll 8
    for (int r = 0; r < 8; r++) {
      const __m512 xv = _mm512_set1_ps(xi[r]);
#pragma GCC unroll 3
      for (int c = 0; c < B; c++)
        acc[c][r] = _mm512_fmadd_ps(xv, wv[c], acc[c][r]);
    }
  }
  // Rows 8·half .. 8·half + 7 of output q are lane q of the 8 accumulators:
  // the low half of row q of the transposed tile.
#pragma GCC unroll 3
  for (int c = 0; c < B; c++) {
    __m512 t[16];
#pragma GCC unroll 8
    for (int r = 0; r < 8; r++) {
      t[r] = acc[c][r];
      t[r + 8] = _mm512_setzero_ps();
    }
    packing_kernels::transpose_16x16<Tag>(t);
    float* oc = o + 256 * c + 8 * half;
#pragma GCC unroll 16
    for (int q = 0; q < 16; q++)
      _mm256_storeu_ps(oc + 16 * q, _mm512_castps512_ps256(t[q]));
  }
}

template <typename T>
void inner_product_batch_16x16(const float* x,
                               size_t x_step,
                               int groups,
                               const T* wp,
                               const float* bias,
                               int N,
                               int K,
                               const InnerProductActivation& act,
                               float* out,
                               size_t out_step) {
  const int blocks = N / 16;
  const size_t w_step = static_cast<size_t>(K) * 16;
  for (int b = 0, count = 0; b < blocks; b += count) {
    // Four blocks left go as two and two: a lone block has too few sums in
    // flight to keep the multiply-adds busy.
    const int left = blocks - b;
    count = left == 4 ? 2 : left < kWideBlocks ? left : kWideBlocks;
    const T* w = wp + b * w_step;
    const float* bb = bias ? bias + 16 * b : nullptr;
    for (int j = 0; j < groups; j++) {
      const float* xj = x + j * x_step;
      float* o = out + j * out_step + static_cast<size_t>(b) * 256;
      for (int half = 0; half < 2; half++) {
        if (count == 3)
          inner_product_batch_16x16_pass<3>(xj, w, w_step, bb, K, half, o);
        else if (count == 2)
          inner_product_batch_16x16_pass<2>(xj, w, w_step, bb, K, half, o);
        else
          inner_product_batch_16x16_pass<1>(xj, w, w_step, bb, K, half, o);
      }
      inner_product_activate<V16>(act, o, 256 * count);
    }
  }
}

// E = 1, P = 8: one accumulator as four partial sums.
template <typename T>
void inner_product_batch_1x8(const float* x,
                             const T* wp,
                             const float* bias,
                             int N,
                             int K,
                             const InnerProductActivation& act,
                             float* out) {
  for (int b = 0; b < N / 8; b++) {
    const T* w = wp + static_cast<size_t>(b) * K * 8;
    __m256 s0 = bias ? _mm256_loadu_ps(bias + 8 * b) : _mm256_setzero_ps();
    __m256 s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 3 < K; i += 4) {
      s0 = _mm256_fmadd_ps(_mm256_set1_ps(x[i]), inner_product_weights(w + 8 * i, V8()), s0);
      s1 =
          _mm256_fmadd_ps(_mm256_set1_ps(x[i + 1]), inner_product_weights(w + 8 * i + 8, V8()), s1);
      s2 = _mm256_fmadd_ps(_mm256_set1_ps(x[i + 2]), inner_product_weights(w + 8 * i + 16, V8()),
                           s2);
      s3 = _mm256_fmadd_ps(_mm256_set1_ps(x[i + 3]), inner_product_weights(w + 8 * i + 24, V8()),
                           s3);
    }
    for (; i < K; i++)
      s0 = _mm256_fmadd_ps(_mm256_set1_ps(x[i]), inner_product_weights(w + 8 * i, V8()), s0);
    const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s2, s3), s1), s0);
    _mm256_storeu_ps(out + 8 * b, v);
    inner_product_activate<V8>(act, out + 8 * b, 8);
  }
}

// E > P > 1: one accumulator per output of the block holding the E rows;
// no transpose.
template <typename V, int P, typename T>
void inner_product_batch_row_lanes(const float* x,
                                   const T* wp,
                                   const float* bias,
                                   int N,
                                   int K,
                                   const InnerProductActivation& act,
                                   float* out) {
  constexpr int E = V::kLanes;
  alignas(32) float buffer[P];
  for (int b = 0; b < N / P; b++) {
    const T* w = wp + static_cast<size_t>(b) * K * P;
    typename V::Vec acc[P];
#pragma GCC unroll 8
    for (int q = 0; q < P; q++)
      acc[q] = V::Set1(bias ? bias[P * b + q] : 0.f);
    for (int i = 0; i < K; i++) {
      const typename V::Vec xv = V::Load(x + static_cast<size_t>(E) * i);
      const float* wf = inner_product_weight_floats<P>(w + static_cast<size_t>(P) * i, buffer);
#pragma GCC unroll 8
      for (int q = 0; q < P; q++)
        acc[q] = V::MulAdd(xv, V::Set1(wf[q]), acc[q]);
    }
#pragma GCC unroll 8
    for (int q = 0; q < P; q++)
      V::Store(out + static_cast<size_t>(P * b + q) * E, acc[q]);
    inner_product_activate<V>(act, out + static_cast<size_t>(P * b) * E, P * E);
  }
}

// E > 1, P = 1: per output, four partial sums of E lanes. The fp32 kernel
// adds them as ((s1 + s2) + s3) + s0; the half kernel at 16 lanes as
// ((s2 + s3) + s1) + s0.
template <typename V, typename T>
void inner_product_batch_rows_plain(const float* x,
                                    const T* W,
                                    const float* bias,
                                    int N,
                                    int K,
                                    const InnerProductActivation& act,
                                    float* out) {
  constexpr int E = V::kLanes;
  constexpr bool kHalfOrder = std::is_same_v<T, uint16_t> && E == 16;
  alignas(16) float buffer[4];
  for (int o = 0; o < N; o++) {
    const T* w = W + static_cast<size_t>(o) * K;
    typename V::Vec s0 = V::Set1(bias ? bias[o] : 0.f);
    typename V::Vec s1 = V::Zero(), s2 = V::Zero(), s3 = V::Zero();
    int i = 0;
    for (; i + 3 < K; i += 4) {
      const float* wf = inner_product_weight_floats<4>(w + i, buffer);
      const float* xi = x + static_cast<size_t>(E) * i;
      s0 = V::MulAdd(V::Load(xi), V::Set1(wf[0]), s0);
      s1 = V::MulAdd(V::Load(xi + E), V::Set1(wf[1]), s1);
      s2 = V::MulAdd(V::Load(xi + 2 * E), V::Set1(wf[2]), s2);
      s3 = V::MulAdd(V::Load(xi + 3 * E), V::Set1(wf[3]), s3);
    }
    for (; i < K; i++)
      s0 = V::MulAdd(V::Load(x + static_cast<size_t>(E) * i), V::Set1(inner_product_weight(w[i])),
                     s0);
    const typename V::Vec v = kHalfOrder ? V::Add(V::Add(V::Add(s2, s3), s1), s0)
                                         : V::Add(V::Add(V::Add(s1, s2), s3), s0);
    V::Store(out + static_cast<size_t>(o) * E, v);
    inner_product_activate<V>(act, out + static_cast<size_t>(o) * E, E);
  }
}

// E = 1, P = 1: per output, chunks of 8 inputs, at most one chunk of 4, then
// single inputs into a scalar; the scalar activation.
template <typename T>
void inner_product_batch_1x1(const float* x,
                             const T* W,
                             const float* bias,
                             int N,
                             int K,
                             const InnerProductActivation& act,
                             float* out) {
  for (int o = 0; o < N; o++) {
    const T* w = W + static_cast<size_t>(o) * K;
    float s = bias ? bias[o] : 0.f;
    __m256 a8 = _mm256_setzero_ps();
    __m128 a4 = _mm_setzero_ps();
    int i = 0;
    for (; i + 7 < K; i += 8)
      a8 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), inner_product_weights(w + i, V8()), a8);
    if (i + 3 < K) {
      a4 = _mm_fmadd_ps(_mm_loadu_ps(x + i), inner_product_weights(w + i, V4()), a4);
      i += 4;
    }
    for (; i < K; i++)
      s = std::fma(inner_product_weight(w[i]), x[i], s);
    const __m128 u =
        _mm_add_ps(_mm_add_ps(_mm256_castps256_ps128(a8), _mm256_extractf128_ps(a8, 1)), a4);
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, u);
    const float v = ((lanes[1] + lanes[3]) + (lanes[0] + lanes[2])) + s;
    out[o] = act.scalar(v);
  }
}

// Every row group of `bottom` (packing 1, 4, 8 or 16) into the same row
// group of `top` (width N, the same packing), weights grouped by P.
template <typename T>
void inner_product_batch_tiles(const Mat& bottom,
                               Mat& top,
                               const T* wp,
                               int P,
                               const float* bias,
                               const InnerProductActivation& act) {
  const int E = bottom.packing;
  const int K = bottom.w;
  const int N = top.w;
  // The variants with the outputs in the lanes walk every row group
  // themselves.
  const float* input = static_cast<const float*>(bottom.data);
  float* output = static_cast<float*>(top.data);
  const size_t in_step = static_cast<size_t>(K) * E;
  const size_t out_step = static_cast<size_t>(N) * E;
  auto lanes = [&](auto kernel) {
    kernel(input, in_step, bottom.h, wp, bias, N, K, act, output, out_step);
  };
  switch (E * 32 + P) {
    case 16 * 32 + 16:
      return lanes(inner_product_batch_16x16<T>);
    case 8 * 32 + 16:
      return lanes(inner_product_batch_output_lanes<8, V16, T>);
    case 4 * 32 + 16:
      return lanes(inner_product_batch_output_lanes<4, V16, T>);
    case 1 * 32 + 16:
      return lanes(inner_product_batch_output_lanes<1, V16, T>);
    case 8 * 32 + 8:
      return lanes(inner_product_batch_output_lanes<8, V8, T>);
    case 4 * 32 + 8:
      return lanes(inner_product_batch_output_lanes<4, V8, T>);
    case 4 * 32 + 4:
      return lanes(inner_product_batch_output_lanes<4, V4, T>);
    case 1 * 32 + 4:
      return lanes(inner_product_batch_output_lanes<1, V4, T>);
    default:
      break;
  }
  for (int j = 0; j < bottom.h; j++) {
    const float* x = static_cast<const float*>(bottom.data) + static_cast<size_t>(j) * K * E;
    float* out = static_cast<float*>(top.data) + static_cast<size_t>(j) * N * E;
    switch (E * 32 + P) {
      case 16 * 32 + 8:
        inner_product_batch_row_lanes<V16, 8>(x, wp, bias, N, K, act, out);
        break;
      case 1 * 32 + 8:
        inner_product_batch_1x8(x, wp, bias, N, K, act, out);
        break;
      case 16 * 32 + 4:
        inner_product_batch_row_lanes<V16, 4>(x, wp, bias, N, K, act, out);
        break;
      case 8 * 32 + 4:
        inner_product_batch_row_lanes<V8, 4>(x, wp, bias, N, K, act, out);
        break;
      case 16 * 32 + 1:
        inner_product_batch_rows_plain<V16>(x, wp, bias, N, K, act, out);
        break;
      case 8 * 32 + 1:
        inner_product_batch_rows_plain<V8>(x, wp, bias, N, K, act, out);
        break;
      case 4 * 32 + 1:
        inner_product_batch_rows_plain<V4>(x, wp, bias, N, K, act, out);
        break;
      default:
        inner_product_batch_1x1(x, wp, bias, N, K, act, out);
        break;
    }
  }
}
// ---------------------------------------------------------------- one vector
// The flattened input x (K floats) against the prepared weights. Steps of 8
// inputs, at most one of 4, then single inputs, into independent
// accumulators so that consecutive multiply-adds do not wait on each other.

// Weights grouped by 16 or 8: eight accumulators of P lanes, the bias in the
// first; summed A7 + A6, then + A5 … + A0.
template <typename V, typename T>
void inner_product_vector_grouped(const float* x,
                                  const T* wp,
                                  const float* bias,
                                  int N,
                                  int K,
                                  const InnerProductActivation& act,
                                  float* out) {
  constexpr int P = V::kLanes;
  for (int g = 0; g < N / P; g++) {
    const T* w = wp + static_cast<size_t>(g) * K * P;
    typename V::Vec a[8];
    a[0] = bias ? V::Load(bias + P * g) : V::Zero();
#pragma GCC unroll 8
    for (int j = 1; j < 8; j++)
      a[j] = V::Zero();
    int i = 0;
    for (; i + 7 < K; i += 8) {
#pragma GCC unroll 8
      for (int j = 0; j < 8; j++)
        a[j] = V::MulAdd(V::Set1(x[i + j]), inner_product_weights(w + P * (i + j), V()), a[j]);
    }
    if (i + 3 < K) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++)
        a[j] = V::MulAdd(V::Set1(x[i + j]), inner_product_weights(w + P * (i + j), V()), a[j]);
      i += 4;
    }
    for (; i < K; i++)
      a[0] = V::MulAdd(V::Set1(x[i]), inner_product_weights(w + P * i, V()), a[0]);
    typename V::Vec s = V::Add(a[7], a[6]);
#pragma GCC unroll 8
    for (int j = 5; j >= 0; j--)
      s = V::Add(s, a[j]);
    V::Store(out + P * g, s);
    inner_product_activate<V>(act, out + P * g, P);
  }
}

// Weights grouped by 4: four 8-lane accumulators each taking two inputs'
// four weights side by side, and a 4-lane tail holding the bias.
template <typename T>
void inner_product_vector_grouped4(const float* x,
                                   const T* wp,
                                   const float* bias,
                                   int N,
                                   int K,
                                   const InnerProductActivation& act,
                                   float* out) {
  for (int g = 0; g < N / 4; g++) {
    const T* w = wp + static_cast<size_t>(g) * K * 4;
    __m256 b[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
    __m128 tail = bias ? _mm_loadu_ps(bias + 4 * g) : _mm_setzero_ps();
    auto pair = [&](int at) { return _mm256_set_m128(_mm_set1_ps(x[at + 1]), _mm_set1_ps(x[at])); };
    int i = 0;
    for (; i + 7 < K; i += 8) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; j++)
        b[j] = _mm256_fmadd_ps(pair(i + 2 * j), inner_product_weights(w + 4 * (i + 2 * j), V8()),
                               b[j]);
    }
    if (i + 3 < K) {
      for (int j = 0; j < 2; j++)
        b[j] = _mm256_fmadd_ps(pair(i + 2 * j), inner_product_weights(w + 4 * (i + 2 * j), V8()),
                               b[j]);
      i += 4;
    }
    for (; i < K; i++)
      tail = _mm_fmadd_ps(_mm_set1_ps(x[i]), inner_product_weights(w + 4 * i, V4()), tail);
    const __m256 s = _mm256_add_ps(b[0], _mm256_add_ps(b[1], _mm256_add_ps(b[2], b[3])));
    const __m128 v =
        _mm_add_ps(_mm256_extractf128_ps(s, 1), _mm_add_ps(_mm256_castps256_ps128(s), tail));
    _mm_storeu_ps(out + 4 * g, v);
    inner_product_activate<V4>(act, out + 4 * g, 4);
  }
}

// Plain weight rows: blocks of 8 outputs, then one block of 4, then single
// outputs (the scalar activation).
template <typename T>
void inner_product_vector_rows(const float* x,
                               const T* W,
                               const float* bias,
                               int N,
                               int K,
                               const InnerProductActivation& act,
                               float* out) {
  auto row = [&](int q) { return W + static_cast<size_t>(q) * K; };
  int q = 0;
  for (; q + 7 < N; q += 8) {
    __m256 c[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; r++)
      c[r] = _mm256_setzero_ps();
    __m256 tail = bias ? _mm256_loadu_ps(bias + q) : _mm256_setzero_ps();
    int i = 0;
    for (; i + 7 < K; i += 8) {
      const __m256 xv = _mm256_loadu_ps(x + i);
#pragma GCC unroll 8
      for (int r = 0; r < 8; r++)
        c[r] = _mm256_fmadd_ps(xv, inner_product_weights(row(q + r) + i, V8()), c[r]);
    }
    // No step of 4 here: the rest go singly, the 8 rows' weights gathered.
    for (; i < K; i++) {
      alignas(32) float wi[8];
      for (int r = 0; r < 8; r++)
        wi[r] = inner_product_weight(row(q + r)[i]);
      tail = _mm256_fmadd_ps(_mm256_set1_ps(x[i]), _mm256_load_ps(wi), tail);
    }
    alignas(32) float lanes[8][8];
    alignas(32) float t[8];
    for (int r = 0; r < 8; r++)
      _mm256_store_ps(lanes[r], c[r]);
    _mm256_store_ps(t, tail);
    alignas(32) float v[8];
    for (int r = 0; r < 8; r++) {
      const float* l = lanes[r];
      const float lo = (l[0] + l[1]) + (l[2] + l[3]);
      const float hi = (l[4] + l[5]) + (l[6] + l[7]);
      v[r] = r < 4 ? lo + (t[r] + hi) : hi + (t[r] + lo);
    }
    std::memcpy(out + q, v, sizeof(v));
    inner_product_activate<V8>(act, out + q, 8);
  }
  if (N - q >= 4) {
    __m256 c[4];
    __m128 d[4];
    for (int r = 0; r < 4; r++) {
      c[r] = _mm256_setzero_ps();
      d[r] = _mm_setzero_ps();
    }
    __m128 tail = bias ? _mm_loadu_ps(bias + q) : _mm_setzero_ps();
    int i = 0;
    for (; i + 7 < K; i += 8) {
      const __m256 xv = _mm256_loadu_ps(x + i);
#pragma GCC unroll 4
      for (int r = 0; r < 4; r++)
        c[r] = _mm256_fmadd_ps(xv, inner_product_weights(row(q + r) + i, V8()), c[r]);
    }
    if (i + 3 < K) {
      const __m128 xv = _mm_loadu_ps(x + i);
      for (int r = 0; r < 4; r++)
        d[r] = _mm_fmadd_ps(xv, inner_product_weights(row(q + r) + i, V4()), d[r]);
      i += 4;
    }
    for (; i < K; i++) {
      alignas(16) float wi[4];
      for (int r = 0; r < 4; r++)
        wi[r] = inner_product_weight(row(q + r)[i]);
      tail = _mm_fmadd_ps(_mm_set1_ps(x[i]), _mm_load_ps(wi), tail);
    }
    alignas(16) float t[4];
    _mm_store_ps(t, tail);
    alignas(16) float v[4];
    for (int r = 0; r < 4; r++) {
      alignas(32) float cl[8];
      alignas(16) float dl[4];
      _mm256_store_ps(cl, c[r]);
      _mm_store_ps(dl, d[r]);
      v[r] = (t[r] + (dl[2] + dl[3])) + (((dl[0] + dl[1]) + ((cl[4] + cl[5]) + (cl[6] + cl[7]))) +
                                         ((cl[0] + cl[1]) + (cl[2] + cl[3])));
    }
    std::memcpy(out + q, v, sizeof(v));
    inner_product_activate<V4>(act, out + q, 4);
    q += 4;
  }
  for (; q < N; q++) {
    const T* w = row(q);
    __m256 a8 = _mm256_setzero_ps();
    __m128 a4 = _mm_setzero_ps();
    float s = bias ? bias[q] : 0.f;
    int i = 0;
    for (; i + 7 < K; i += 8)
      a8 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), inner_product_weights(w + i, V8()), a8);
    if (i + 3 < K) {
      a4 = _mm_fmadd_ps(_mm_loadu_ps(x + i), inner_product_weights(w + i, V4()), a4);
      i += 4;
    }
    for (; i < K; i++)
      s = std::fma(inner_product_weight(w[i]), x[i], s);
    alignas(16) float u[4];
    _mm_store_ps(
        u, _mm_add_ps(_mm_add_ps(_mm256_castps256_ps128(a8), _mm256_extractf128_ps(a8, 1)), a4));
    out[q] = act.scalar(((u[1] + u[3]) + (u[0] + u[2])) + s);
  }
}

template <typename T>
void inner_product_vector(const float* x,
                          const T* wp,
                          int P,
                          const float* bias,
                          int N,
                          int K,
                          const InnerProductActivation& act,
                          float* out) {
  switch (P) {
    case 16:
      inner_product_vector_grouped<V16>(x, wp, bias, N, K, act, out);
      break;
    case 8:
      inner_product_vector_grouped<V8>(x, wp, bias, N, K, act, out);
      break;
    case 4:
      inner_product_vector_grouped4(x, wp, bias, N, K, act, out);
      break;
    default:
      inner_product_vector_rows(x, wp, bias, N, K, act, out);
      break;
  }
}

// ---------------------------------------------------------------- int8
// Exact int32 sums of int8 products: both sides widened to 16 bits and
// multiplied pairwise into 32-bit lanes (no product or pair sum can
// overflow), so the order of the additions does not matter. The inputs are
// widened once per forward into rows of int16.

// Block of 8 outputs (weights packed by 8, byte 8k + m = output m, input k)
// against R input rows: sums[r][m].
template <int R>
void inner_product_int8_sums8(const int16_t* x,
                              size_t x_stride,
                              const int8_t* w,
                              int K,
                              int32_t (*sums)[8]) {
  // Within each 128-bit half: bytes of inputs k and k + 1 (k + 2 and k + 3)
  // interleaved output by output.
  const __m256i interleave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                              0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  // 32-bit lane 2m: output m at inputs k, k + 1; lane 2m + 1: at k + 2, k + 3.
  const __m512i alternate = _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  __m512i acc[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; r++)
    acc[r] = _mm512_setzero_si512();
  int k = 0;
  for (; k + 3 < K; k += 4) {
    const __m256i bytes = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * k)), interleave);
    const __m512i wv = _mm512_permutexvar_epi32(alternate, _mm512_cvtepi8_epi16(bytes));
#pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
      int64_t pairs;
      std::memcpy(&pairs, x + r * x_stride + k, 8);
      acc[r] = _mm512_add_epi32(acc[r], _mm512_madd_epi16(wv, _mm512_set1_epi64(pairs)));
    }
  }
  for (int r = 0; r < R; r++) {
    // Lanes 2m and 2m + 1 belong to output m.
    const __m512i folded = _mm512_add_epi32(acc[r], _mm512_srli_epi64(acc[r], 32));
    __m256i s = _mm512_cvtepi64_epi32(folded);
    for (int t = k; t < K; t++) {
      const __m256i wt =
          _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * t)));
      s = _mm256_add_epi32(s, _mm256_mullo_epi32(wt, _mm256_set1_epi32(x[r * x_stride + t])));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums[r]), s);
  }
}

// One output's weight row against R input rows: sums[r].
template <int R>
void inner_product_int8_sums1(const int16_t* x,
                              size_t x_stride,
                              const int8_t* w,
                              int K,
                              int32_t* sums) {
  __m512i acc[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; r++)
    acc[r] = _mm512_setzero_si512();
  int k = 0;
  for (; k + 31 < K; k += 32) {
    const __m512i wv =
        _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k)));
#pragma GCC unroll 16
    for (int r = 0; r < R; r++)
      acc[r] =
          _mm512_add_epi32(acc[r], _mm512_madd_epi16(wv, _mm512_loadu_si512(x + r * x_stride + k)));
  }
  for (int r = 0; r < R; r++) {
    int32_t s = _mm512_reduce_add_epi32(acc[r]);
    for (int t = k; t < K; t++)
      s += static_cast<int32_t>(x[r * x_stride + t]) * w[t];
    sums[r] = s;
  }
}

// The 8-output kernels' last steps, four lanes at a time: float(sum) times
// the factor with the bias fused, then the vector activation.
void inner_product_int8_finish8(const int32_t* sums,
                                const float* factors,
                                const float* bias,
                                const InnerProductActivation& act,
                                float* out) {
  for (int h = 0; h < 8; h += 4) {
    const __m128 v = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + h)));
    const __m128 f = _mm_loadu_ps(factors + h);
    const __m128 d = bias ? _mm_fmadd_ps(v, f, _mm_loadu_ps(bias + h)) : _mm_mul_ps(v, f);
    _mm_storeu_ps(out + h, d);
  }
  inner_product_activate<V4>(act, out, 8);
}

// The 1-output kernels' last steps: multiply, add the bias, scalar
// activation.
float inner_product_int8_finish1(int32_t sum,
                                 float factor,
                                 const float* bias,
                                 const InnerProductActivation& act) {
  float v = static_cast<float>(sum) * factor;
  if (bias)
    v += *bias;
  return act.scalar(v);
}

// The R rows from `first` against every output: sums of as many rows as one
// pass of the weights serves, then each row's last steps into its place.
template <int R>
void inner_product_int8_chunk(const int16_t* x,
                              size_t x_stride,
                              int first,
                              bool f4,
                              const int8_t* wp,
                              bool packed8,
                              const float* factors,
                              const float* bias,
                              int N,
                              int K,
                              const InnerProductActivation& act,
                              float* out) {
  // Output o of row r: packing 4 puts it in lane r mod 4 of element o of
  // row group r / 4; otherwise rows of N floats.
  auto at = [&](int r, int o) -> float& {
    return f4 ? out[(static_cast<size_t>(r / 4) * N + o) * 4 + r % 4]
              : out[static_cast<size_t>(r) * N + o];
  };
  const int16_t* xr = x + static_cast<size_t>(first) * x_stride;
  if (packed8) {
    for (int b = 0; b < N / 8; b++) {
      int32_t sums[R][8];
      inner_product_int8_sums8<R>(xr, x_stride, wp + static_cast<size_t>(b) * K * 8, K, sums);
      for (int r = 0; r < R; r++) {
        alignas(16) float v[8];
        inner_product_int8_finish8(sums[r], factors + 8 * b, bias ? bias + 8 * b : nullptr, act, v);
        for (int t = 0; t < 8; t++)
          at(first + r, 8 * b + t) = v[t];
      }
    }
    return;
  }
  for (int j = 0; j < N; j++) {
    int32_t sums[R];
    inner_product_int8_sums1<R>(xr, x_stride, wp + static_cast<size_t>(j) * K, K, sums);
    for (int r = 0; r < R; r++)
      at(first + r, j) =
          inner_product_int8_finish1(sums[r], factors[j], bias ? bias + j : nullptr, act);
  }
}

// int8 rows x (`rows` of them, `x_stride` apart, widened to int16) into
// `out`: with f4 (rows a multiple of 4) the packing-4 layout, else rows of N
// floats. Weights packed by 8 when `packed8` (the 8-output kernels: fused
// bias, vector activation on 4 lanes), else plain rows (the 1-output
// kernels). The sums being exact, rows are taken 16, 8 or 4 per pass of the
// weights where they are there.
void inner_product_int8_rows(const int16_t* x,
                             size_t x_stride,
                             int rows,
                             bool f4,
                             const int8_t* wp,
                             bool packed8,
                             const float* factors,
                             const float* bias,
                             int N,
                             int K,
                             const InnerProductActivation& act,
                             float* out) {
  int r = 0;
  for (; r + 16 <= rows; r += 16)
    inner_product_int8_chunk<16>(x, x_stride, r, f4, wp, packed8, factors, bias, N, K, act, out);
  for (; r + 4 <= rows; r += 4)
    inner_product_int8_chunk<4>(x, x_stride, r, f4, wp, packed8, factors, bias, N, K, act, out);
  for (; r < rows; r++)
    inner_product_int8_chunk<1>(x, x_stride, r, f4, wp, packed8, factors, bias, N, K, act, out);
}

// The tag that keeps the shared half packer in this object's namespace.
struct InnerProductHalfLevel {};

int inner_product_widest_packing(int N) {
  return N % 16 == 0 ? 16 : N % 8 == 0 ? 8 : N % 4 == 0 ? 4 : 1;
}

// The batched forward over single-precision and half weights, in the
// described argument order, the last being the grouping create_pipeline
// recorded (in place of the forward's packing option, from which the
// grouping was to be derived again).
void innerproduct_batch_avx512(const Mat& bottom,
                               Mat& top,
                               const Mat& weight_packed,
                               const float* bias,
                               int activation_type,
                               const Mat& activation_args,
                               int P) {
  inner_product_batch_tiles(bottom, top, static_cast<const float*>(weight_packed.data), P, bias,
                            InnerProductActivation(activation_type, activation_args));
}

void innerproduct_batch_half_avx512(const Mat& bottom,
                                    Mat& top,
                                    const Mat& weight_packed,
                                    const float* bias,
                                    int activation_type,
                                    const Mat& activation_args,
                                    int P) {
  inner_product_batch_tiles(bottom, top, static_cast<const uint16_t*>(weight_packed.data), P, bias,
                            InnerProductActivation(activation_type, activation_args));
}

using BatchKernel = void (*)(const Mat& bottom,
                             Mat& top,
                             const Mat& weight_packed,
                             const float* bias,
                             int activation_type,
                             const Mat& activation_args,
                             int P);

// The batched and vector paths over fp32 or half weights (T): the same
// nests, a half widened just before its multiply.
template <typename T>
int inner_product_forward_weights(const InnerProduct_avx512& layer,
                                  const Mat& bottom_blob,
                                  Mat& top_blob,
                                  const NetOptions& opt,
                                  BatchKernel batch) {
  const int N = layer.output_size;
  const float* bias = layer.has_bias ? static_cast<const float*>(layer.bias_data.data) : nullptr;

  if (layer.is_batch(bottom_blob)) {
    // The batched kernels take the packings the runtime makes; any other
    // goes to rows of one. The output keeps the input's rows and packing.
    Mat input = bottom_blob;
    const int E = bottom_blob.packing;
    if (E != 1 && E != 4 && E != 8 && E != 16) {
      const NetOptions temp_opt = scratch_options(opt);
      repack_mat(bottom_blob, input, 1, temp_opt);
      if (input.empty())
        return -100;
    }
    top_blob.create(N, input.h, input.elemsize, input.packing, opt.blob_alloc);
    if (top_blob.empty())
      return -100;
    batch(input, top_blob, layer.weight_packed, bias, layer.activation_type, layer.activation_args,
          layer.prepared_packing);
    return 0;
  }

  Mat flat;
  const int code = layer.flatten_input(bottom_blob, flat, opt);
  if (code != 0)
    return code;
  // A 1-D blob of any packing holds its scalars in order; so does the
  // vector output at any packing.
  const int Q = opt.packing_layout ? inner_product_widest_packing(N) : 1;
  top_blob.create(N / Q, 4u * Q, Q, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  inner_product_vector(static_cast<const float*>(flat.data),
                       static_cast<const T*>(layer.weight_packed.data), layer.prepared_packing,
                       bias, N, layer.input_size(),
                       InnerProductActivation(layer.activation_type, layer.activation_args),
                       static_cast<float*>(top_blob.data));
  return 0;
}

}  // namespace

InnerProduct_avx512::InnerProduct_avx512() = default;

InnerProduct_avx512::~InnerProduct_avx512() = default;

int InnerProduct_avx512::create_pipeline(const NetOptions& opt) {
  if (check_int8_options(opt) != 0)
    return -1;
  const int code = create_flatten_layer(opt);
  if (code != 0)
    return code;
  if (weight_data.elemsize == 1u)
    return create_pipeline_int8(opt);
  if (weight_data.elemsize != 4u || weight_data.total() != static_cast<size_t>(weight_count)) {
    vexa_log(kLogError, "InnerProduct %s: no single-precision weights to prepare", name.c_str());
    return -1;
  }
  if (cpu_has_f16c() && opt.fp16_storage)
    return create_pipeline_fp16(opt);
  return prepare_fp32(opt.packing_layout ? inner_product_widest_packing(output_size) : 1,
                      weight_packed);
}

int InnerProduct_avx512::create_pipeline_fp16(const NetOptions& opt) {
  const int P = opt.packing_layout ? inner_product_widest_packing(output_size) : 1;
  // A finite weight past what its half form holds keeps the whole layer in
  // fp32.
  if (!halves_hold_weights(P))
    return prepare_fp32(P, weight_packed);
  return prepare_fp16(P, &inner_product_kernels::pack_half_truncated<InnerProductHalfLevel>, opt,
                      weight_packed);
}

int InnerProduct_avx512::create_pipeline_int8(const NetOptions& opt) {
  return prepare_int8(opt.packing_layout && output_size % 8 == 0 ? 8 : 1, weight_packed,
                      dequant_scales);
}

int InnerProduct_avx512::forward(const Mat& bottom_blob,
                                 Mat& top_blob,
                                 const NetOptions& opt) const {
  if (prepared_storage == Storage::kNone) {
    vexa_log(kLogError, "InnerProduct %s: forward before create_pipeline", name.c_str());
    return -1;
  }
  if (check_input(bottom_blob) != 0)
    return -1;
  // The int8 and half forwards by the record of create_pipeline: with the
  // options it saw, int8 weights are those of a layer with int8_scale_mode
  // and int8_inference, half weights those of cpu_has_f16c() with
  // fp16_storage (less a weight no half holds, which stays fp32).
  if (prepared_storage == Storage::kInt8)
    return forward_int8(bottom_blob, top_blob, opt);
  if (bottom_blob.elemsize != 4u * static_cast<size_t>(bottom_blob.packing)) {
    vexa_log(kLogError, "InnerProduct %s: the input is not single precision", name.c_str());
    return -1;
  }
  if (prepared_storage == Storage::kFp16)
    return forward_fp16(bottom_blob, top_blob, opt);
  return inner_product_forward_weights<float>(*this, bottom_blob, top_blob, opt,
                                              innerproduct_batch_avx512);
}

int InnerProduct_avx512::forward_fp16(const Mat& bottom_blob,
                                      Mat& top_blob,
                                      const NetOptions& opt) const {
  return inner_product_forward_weights<uint16_t>(*this, bottom_blob, top_blob, opt,
                                                 innerproduct_batch_half_avx512);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava

namespace mirava {
namespace vexa {
namespace avx512 {

int InnerProduct_avx512::forward_int8(const Mat& bottom_blob,
                                      Mat& top_blob,
                                      const NetOptions& opt) const {
  const int N = output_size;
  const int K = input_size();
  const bool batch = is_batch(bottom_blob);
  Mat input;
  const int code = prepare_input(bottom_blob, input, true, opt);
  if (code != 0)
    return code;
  // A batch's int8 rows may come grouped E to an element (lane l of element
  // k of row group j is input k of row jE + l); a vector is one row.
  const int E = batch ? input.packing : 1;
  const int rows = batch ? input.h * E : 1;
  // The int8 rows widened to int16, K apart.
  Mat wide;
  wide.create(K, rows, 2u, 1, opt.temp_alloc);
  if (wide.empty())
    return -100;
  const int8_t* src = static_cast<const int8_t*>(input.data);
  int16_t* dst = static_cast<int16_t*>(wide.data);
  if (E == 1) {
    for (int r = 0; r < rows; r++) {
      const int8_t* s = src + static_cast<size_t>(r) * K;
      int16_t* d = dst + static_cast<size_t>(r) * K;
      int k = 0;
      for (; k + 31 < K; k += 32)
        _mm512_storeu_si512(
            d + k,
            _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k))));
      for (; k < K; k++)
        d[k] = s[k];
    }
  } else {
    for (int j = 0; j < input.h; j++) {
      const int8_t* s = src + static_cast<size_t>(j) * K * E;
      int16_t* d = dst + static_cast<size_t>(j) * E * K;
      // Row by row: the writes run along the row, the reads E bytes apart
      // within the group's few cache lines.
      int k0 = 0;
      if (E == 8) {
        // 8 inputs of the 8 rows at a time: widened, then an 8 x 8
        // transpose of 16-bit values in registers.
        for (; k0 + 8 <= K; k0 += 8) {
          __m128i r[8];
          for (int t = 0; t < 8; t++)
            r[t] = _mm_cvtepi8_epi16(_mm_loadl_epi64(
                reinterpret_cast<const __m128i*>(s + static_cast<size_t>(k0 + t) * 8)));
          const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
          const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
          const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
          const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
          const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
          const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
          const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
          const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
          // Row l (input rows jE + l) gets inputs k0..k0+7.
          const __m128i rows[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4),
                                   _mm_unpacklo_epi64(b1, b5), _mm_unpackhi_epi64(b1, b5),
                                   _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                                   _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
          for (int l = 0; l < 8; l++)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + static_cast<size_t>(l) * K + k0),
                             rows[l]);
        }
      }
      for (int l = 0; l < E; l++)
        for (int k = k0; k < K; k++)
          d[static_cast<size_t>(l) * K + k] = s[static_cast<size_t>(k) * E + l];
    }
  }

  // Packing 4 for a batch whose height allows it, 8 for a vector over
  // weights packed by 8; the record of create_pipeline says how the weights
  // lie, the options how the output may be packed.
  const bool packed8 = prepared_packing == 8;
  const bool f4 = batch && opt.packing_layout && rows % 4 == 0;
  if (batch) {
    const int P = f4 ? 4 : 1;
    top_blob.create(N, rows / P, 4u * P, P, opt.blob_alloc);
  } else {
    const int P = packed8 && opt.packing_layout ? 8 : 1;
    top_blob.create(N / P, 4u * P, P, opt.blob_alloc);
  }
  if (top_blob.empty())
    return -100;
  inner_product_int8_rows(static_cast<const int16_t*>(wide.data), static_cast<size_t>(K), rows, f4,
                          static_cast<const int8_t*>(weight_packed.data), packed8,
                          static_cast<const float*>(dequant_scales.data),
                          has_bias ? static_cast<const float*>(bias_data.data) : nullptr, N, K,
                          InnerProductActivation(activation_type, activation_args),
                          static_cast<float*>(top_blob.data));
  return 0;
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
