// The int8 convolution drivers and kernels, one source for every family
// that reads the layouts of convolution_int8.h (the tile rules and weight
// layouts stay in the baseline objects): included once by one source file
// per instruction-set level, which first defines
//   VEXA_INT8_LEVEL  the level's namespace (sse2, avx, fma, avx2, xop, or
//                    xop_portable in the test build)
//   VEXA_INT8_XOP    1: the multiply-adds and the byte widening go through
//                    the XOP operations of internal/xop_ops.h
//   VEXA_INT8_AVX2   1: the AVX2 layouts (convolution_int8.h): row groups
//                    and direct output groups of 8 first, on 256-bit vectors
// and gets, in its namespace, gemm_forward, direct_forward and
// conv_int8_winograd::winograd_int8_forward with the arguments of the
// baseline drivers, and conv_int8_family() (convolution_int8.h). Levels
// with SSE4.1 (VEX-encoded under -mavx) widen bytes with pmovsxbw and
// multiply 32-bit lanes with pmulld; the baseline keeps SSE2 forms. Every
// sum wraps modulo 2^32 in every level, so all levels agree bit for bit.
#include <emmintrin.h>
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif
#if defined(VEXA_INT8_AVX2) && VEXA_INT8_AVX2
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/runtime_hooks.h"

#ifndef VEXA_INT8_LEVEL
#error "define VEXA_INT8_LEVEL before including convolution_int8_impl.h"
#endif
#ifndef VEXA_INT8_XOP
#define VEXA_INT8_XOP 0
#endif
#ifndef VEXA_INT8_AVX2
#define VEXA_INT8_AVX2 0
#endif
#if VEXA_INT8_XOP
#include "nn_runtime/layer/x86/internal/xop_ops.h"
#endif

namespace mirava {
namespace vexa {
namespace VEXA_INT8_LEVEL {
namespace conv_int8 {

// ------------------------------------------------------------- primitives

// The low 8 bytes sign-extended to 16-bit lanes.
VEXA_ISA_INLINE __m128i widen_lo8(__m128i bytes) {
#if VEXA_INT8_XOP
  // Byte i, then byte i's sign bit in every bit (permute operation 110).
  const __m128i select = _mm_setr_epi8(0, static_cast<char>(0xC0), 1, static_cast<char>(0xC1), 2,
                                       static_cast<char>(0xC2), 3, static_cast<char>(0xC3), 4,
                                       static_cast<char>(0xC4), 5, static_cast<char>(0xC5), 6,
                                       static_cast<char>(0xC6), 7, static_cast<char>(0xC7));
  return xop_ops::perm_epi8(bytes, bytes, select);
#elif defined(__SSE4_1__)
  return _mm_cvtepi8_epi16(bytes);
#else
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
#endif
}

// The high 8 bytes likewise.
VEXA_ISA_INLINE __m128i widen_hi8(__m128i bytes) {
  return widen_lo8(_mm_unpackhi_epi64(bytes, bytes));
}

// acc + a0·b0 + a1·b1 in every 32-bit lane (16-bit pairs a0, a1 and b0, b1),
// wrapping.
VEXA_ISA_INLINE __m128i madd_acc(__m128i acc, __m128i a, __m128i b) {
#if VEXA_INT8_XOP
  return xop_ops::maddd_epi16(a, b, acc);
#else
  return _mm_add_epi32(acc, _mm_madd_epi16(a, b));
#endif
}

// acc + a0·b0 in every 32-bit lane from the low 16-bit halves; the callers'
// high halves are 0, so the pair multiply-add gives the same.
VEXA_ISA_INLINE __m128i macc_low(__m128i acc, __m128i a, __m128i b) {
#if VEXA_INT8_XOP
  return xop_ops::maccd_epi16(a, b, acc);
#else
  return _mm_add_epi32(acc, _mm_madd_epi16(a, b));
#endif
}

// The low 32 bits of each lane's product.
VEXA_ISA_INLINE __m128i mullo32(__m128i a, __m128i b) {
#if VEXA_INT8_XOP
  return xop_ops::macc_epi32(a, b, _mm_setzero_si128());
#elif defined(__SSE4_1__)
  return _mm_mullo_epi32(a, b);
#else
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
#endif
}

// n (at most 8) consecutive values widened to int16 lanes; lanes from n on
// are 0.
inline __m128i load_i16(const int16_t* p, int n) {
  if (n == 8)
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  int16_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(lanes, p, sizeof(int16_t) * n);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
}

inline __m128i load_i16(const int8_t* p, int n) {
  __m128i bytes;
  if (n == 8) {
    bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else {
    int8_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(lanes, p, n);
    bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lanes));
  }
  return widen_lo8(bytes);
}

// 32-bit lane r of v in every lane.
inline __m128i broadcast_lane(__m128i v, int r) {
  switch (r) {
    case 0:
      return _mm_shuffle_epi32(v, 0x00);
    case 1:
      return _mm_shuffle_epi32(v, 0x55);
    case 2:
      return _mm_shuffle_epi32(v, 0xAA);
    default:
      return _mm_shuffle_epi32(v, 0xFF);
  }
}

// The 4 × 4 transpose of 32-bit lanes: lane j of v[i] goes to lane i of
// v[j].
inline void transpose4(__m128i (&v)[4]) {
  const __m128i t0 = _mm_unpacklo_epi32(v[0], v[1]);
  const __m128i t1 = _mm_unpacklo_epi32(v[2], v[3]);
  const __m128i t2 = _mm_unpackhi_epi32(v[0], v[1]);
  const __m128i t3 = _mm_unpackhi_epi32(v[2], v[3]);
  v[0] = _mm_unpacklo_epi64(t0, t1);
  v[1] = _mm_unpackhi_epi64(t0, t1);
  v[2] = _mm_unpacklo_epi64(t2, t3);
  v[3] = _mm_unpackhi_epi64(t2, t3);
}

#if VEXA_INT8_AVX2
// Eight rows by G columns (8, 4, 2 or 1) of the pair-interleaved int16 tiles
// on 256-bit vectors. a: the row group's values (per pair, the 8 rows'
// pairs; the lone last value, one per row), b: the column group's (per pair,
// the G columns' pairs; the lone last value, one per column).
//   G 8: accumulator s (s0 .. s3) lane l holds (row l, column
//        4 (l / 4) + (l % 4 + s) % 4) and accumulator 4 + s lane l (row
//        (l + 4) % 8, the same column), s = 0 .. 3: the row pairs against
//        the column pairs rotated within each 128-bit half, and the rows'
//        halves exchanged against the same rotations, so one load of each
//        side feeds eight multiply-adds (the specialisation below).
//   G < 8: acc[c] lane r holds (row r, column c): each column's pair
//        broadcast against the row pairs.
// Between K blocks the accumulators are kept as they stand (load, store);
// columns() gives column c's 8 row sums in lane order.
template <int G>
struct Rows8 {
  __m256i acc[G];

  void zero() {
    for (__m256i& v : acc)
      v = _mm256_setzero_si256();
  }
  void load(const int32_t* p) {
    for (int v = 0; v < G; v++)
      acc[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * v));
  }
  void store(int32_t* p) const {
    for (int v = 0; v < G; v++)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 8 * v), acc[v]);
  }

  void accumulate(const int16_t* a, const int16_t* b, int k_count) {
    // Sums in locals: __m256i may alias the tiles' values.
    const int pairs = k_count / 2;
    __m256i s[G];
#pragma GCC unroll 4
    for (int v = 0; v < G; v++)
      s[v] = acc[v];
    for (int p = 0; p < pairs; p++) {
      const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + p * 16));
      const int16_t* bp = b + p * 2 * G;
#pragma GCC unroll 4
      for (int c = 0; c < G; c++) {
        int32_t pair;
        std::memcpy(&pair, bp + 2 * c, sizeof(pair));
        s[c] = _mm256_add_epi32(s[c], _mm256_madd_epi16(av, _mm256_set1_epi32(pair)));
      }
    }
    if (k_count % 2 != 0) {
      const __m256i av =
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + pairs * 16)));
      const int16_t* bp = b + pairs * 2 * G;
      for (int c = 0; c < G; c++)
        s[c] = _mm256_add_epi32(
            s[c], _mm256_madd_epi16(av, _mm256_set1_epi32(static_cast<uint16_t>(bp[c]))));
    }
    for (int v = 0; v < G; v++)
      acc[v] = s[v];
  }

  void columns(__m256i (&out)[G]) const {
    for (int v = 0; v < G; v++)
      out[v] = acc[v];
  }
};

// The 8 × 8 block. Its eight accumulators are named members, written out
// without loops, so that the compiler keeps them in registers from the
// block's start to its stores (an array of them was zeroed and copied
// through the stack per block).
template <>
struct Rows8<8> {
  __m256i s0, s1, s2, s3, s4, s5, s6, s7;

  void zero() { s0 = s1 = s2 = s3 = s4 = s5 = s6 = s7 = _mm256_setzero_si256(); }
  void load(const int32_t* p) {
    const __m256i* v = reinterpret_cast<const __m256i*>(p);
    s0 = _mm256_loadu_si256(v), s1 = _mm256_loadu_si256(v + 1);
    s2 = _mm256_loadu_si256(v + 2), s3 = _mm256_loadu_si256(v + 3);
    s4 = _mm256_loadu_si256(v + 4), s5 = _mm256_loadu_si256(v + 5);
    s6 = _mm256_loadu_si256(v + 6), s7 = _mm256_loadu_si256(v + 7);
  }
  void store(int32_t* p) const {
    __m256i* v = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(v, s0), _mm256_storeu_si256(v + 1, s1);
    _mm256_storeu_si256(v + 2, s2), _mm256_storeu_si256(v + 3, s3);
    _mm256_storeu_si256(v + 4, s4), _mm256_storeu_si256(v + 5, s5);
    _mm256_storeu_si256(v + 6, s6), _mm256_storeu_si256(v + 7, s7);
  }

  // One pair: the row pairs av against the column pairs bv rotated by 0-3
  // lanes within each 128-bit half, and av with its halves exchanged
  // against the same rotations.
  VEXA_ISA_INLINE void pair(__m256i av, __m256i bv) {
    const __m256i aw = _mm256_permute2x128_si256(av, av, 0x01);
    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(av, bv));
    s4 = _mm256_add_epi32(s4, _mm256_madd_epi16(aw, bv));
    const __m256i b1 = _mm256_shuffle_epi32(bv, _MM_SHUFFLE(0, 3, 2, 1));
    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(av, b1));
    s5 = _mm256_add_epi32(s5, _mm256_madd_epi16(aw, b1));
    const __m256i b2 = _mm256_shuffle_epi32(bv, _MM_SHUFFLE(1, 0, 3, 2));
    s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(av, b2));
    s6 = _mm256_add_epi32(s6, _mm256_madd_epi16(aw, b2));
    const __m256i b3 = _mm256_shuffle_epi32(bv, _MM_SHUFFLE(2, 1, 0, 3));
    s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(av, b3));
    s7 = _mm256_add_epi32(s7, _mm256_madd_epi16(aw, b3));
  }

  void accumulate(const int16_t* a, const int16_t* b, int k_count) {
    // Sums in a local copy: __m256i may alias the tiles' values.
    Rows8 sums = *this;
    const int pairs = k_count / 2;
    for (int p = 0; p < pairs; p++)
      sums.pair(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + p * 16)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p * 16)));
    if (k_count % 2 != 0) {
      // The lone last value: (value, 0) pairs on both sides, the same lanes.
      sums.pair(
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + pairs * 16))),
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + pairs * 16))));
    }
    *this = sums;
  }

  // Lane i of each half of column u's sums comes from rotation (u - i) mod
  // 4: three blends gather them from the four rotations, for the rows in
  // place (s0 .. s3: rows 0-3 of column u, rows 4-7 of column 4 + u) and for
  // the exchanged rows (s4 .. s7: rows 4-7 of column u, rows 0-3 of column
  // 4 + u); the 128-bit halves then pair up.
  void columns(__m256i (&out)[8]) const {
    const __m256i in_place[4] = {s0, s1, s2, s3}, exchanged[4] = {s4, s5, s6, s7};
#pragma GCC unroll 4
    for (int u = 0; u < 4; u++) {
      auto gather = [u](const __m256i(&r)[4]) {
        __m256i v = r[u];
        v = _mm256_blend_epi32(v, r[(u + 3) % 4], 0x22);
        v = _mm256_blend_epi32(v, r[(u + 2) % 4], 0x44);
        return _mm256_blend_epi32(v, r[(u + 1) % 4], 0x88);
      };
      const __m256i x = gather(in_place), y = gather(exchanged);
      out[u] = _mm256_permute2x128_si256(x, y, 0x20);
      out[4 + u] = _mm256_permute2x128_si256(x, y, 0x13);
    }
  }
};

// The 8 × 8 transpose of 32-bit lanes: lane j of v[i] goes to lane i of
// v[j].
inline void transpose8(__m256i (&v)[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; i++) {
    t[2 * i] = _mm256_unpacklo_epi32(v[2 * i], v[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(v[2 * i], v[2 * i + 1]);
  }
  for (int i = 0; i < 2; i++) {
    u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int i = 0; i < 4; i++) {
    v[i] = _mm256_permute2x128_si256(u[i], u[4 + i], 0x20);
    v[4 + i] = _mm256_permute2x128_si256(u[i], u[4 + i], 0x31);
  }
}
#endif

// The sums of R rows (a: the row group's values) by G columns (b: the column
// group's values) over k_count reduced values, added to acc: lane l of
// acc[r][v] is the sum of row r and column 4v + l.
template <typename TA, typename TB, int R, int G>
inline void pair_block(const TA* a, const TB* b, int k_count, __m128i (&acc)[R][(G + 3) / 4]) {
  constexpr int kVectors = (G + 3) / 4;
  constexpr int kLast = 2 * G - 8 * (kVectors - 1);  // values in the last B vector
  // Sums in locals: __m128i may alias the tiles' values, so sums left in
  // the caller's array would be stored and reloaded at every step.
  __m128i sums[R][kVectors];
#pragma GCC unroll 4
  for (int r = 0; r < R; r++)
#pragma GCC unroll 2
    for (int v = 0; v < kVectors; v++)
      sums[r][v] = acc[r][v];
  const int pairs = k_count / 2;
  for (int p = 0; p < pairs; p++) {
    // Lane r of av: row r's pair; lane l of bv[v]: column 4v + l's pair.
    const __m128i av = load_i16(a + p * 2 * R, 2 * R);
    __m128i bv[kVectors];
    if constexpr (std::is_same_v<TB, int8_t> && G == 8) {
      // 8 columns' pairs are 16 bytes: one load, both halves widened.
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p * 16));
      bv[0] = widen_lo8(bytes);
      bv[kVectors - 1] = widen_hi8(bytes);
    } else {
#pragma GCC unroll 2
      for (int v = 0; v < kVectors; v++)
        bv[v] = load_i16(b + p * 2 * G + 8 * v, v + 1 < kVectors ? 8 : kLast);
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) {
      const __m128i ar = broadcast_lane(av, r);
#pragma GCC unroll 2
      for (int v = 0; v < kVectors; v++)
        sums[r][v] = madd_acc(sums[r][v], ar, bv[v]);
    }
  }
  if (k_count % 2 != 0) {
    // The lone last value: pairs of (value, 0).
    const __m128i zero = _mm_setzero_si128();
    const __m128i av = _mm_unpacklo_epi16(load_i16(a + pairs * 2 * R, R), zero);
    const __m128i bw = load_i16(b + pairs * 2 * G, G);
    const __m128i bv[2] = {_mm_unpacklo_epi16(bw, zero), _mm_unpackhi_epi16(bw, zero)};
    for (int r = 0; r < R; r++) {
      const __m128i ar = broadcast_lane(av, r);
      for (int v = 0; v < kVectors; v++)
        sums[r][v] = macc_low(sums[r][v], ar, bv[v]);
    }
  }
  for (int r = 0; r < R; r++)
    for (int v = 0; v < kVectors; v++)
      acc[r][v] = sums[r][v];
}

// The widest row group of this level's layouts (convolution_int8.h).
constexpr int kWidestRows = VEXA_INT8_AVX2 ? 8 : 4;

// Calls block(start, size) for the row groups of `count` rows: groups of
// kWidestRows while they fit, then at most one each of 4, 2, 1.
template <typename Block>
inline void for_row_groups(int count, Block block) {
  int ii = 0;
  for (; ii + kWidestRows <= count; ii += kWidestRows)
    block(ii, kWidestRows);
  for (int g = kWidestRows / 2; g >= 1; g /= 2) {
    if (ii + g <= count) {
      block(ii, g);
      ii += g;
    }
  }
}

// The column groups of `count` columns: 8s, then one each of 4, 2, 1.
template <typename Block>
inline void for_column_groups(int count, Block block) {
  int jj = 0;
  for (; jj + 8 <= count; jj += 8)
    block(jj, 8);
  for (int g = 4; g >= 1; g /= 2) {
    if (jj + g <= count) {
      block(jj, g);
      jj += g;
    }
  }
}

// Runs f.template run<R, G>() for the runtime group sizes.
template <typename F>
inline void dispatch_block(int rows, int columns, F& f) {
  auto by_columns = [&](auto rows_tag) {
    constexpr int R = decltype(rows_tag)::value;
    switch (columns) {
      case 8:
        f.template run<R, 8>();
        break;
      case 4:
        f.template run<R, 4>();
        break;
      case 2:
        f.template run<R, 2>();
        break;
      default:
        f.template run<R, 1>();
        break;
    }
  };
#if VEXA_INT8_AVX2
  if (rows == 8) {
    by_columns(std::integral_constant<int, 8>());
    return;
  }
#endif
  if (rows == 4)
    by_columns(std::integral_constant<int, 4>());
  else if (rows == 2)
    by_columns(std::integral_constant<int, 2>());
  else
    by_columns(std::integral_constant<int, 1>());
}

inline int ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

// ------------------------------------------------------------- im2col

// The byte offsets of reduced values k .. k + len_k - 1 from an output
// pixel's input position (channel 0, row oy · stride_h, column ox ·
// stride_w) in a padded input of packing e and width W, into `offsets`.
void reduced_offsets(const Mat& bottom,
                     int k,
                     int len_k,
                     int kernel_w,
                     int kernel_h,
                     int dilation_w,
                     int dilation_h,
                     int64_t* offsets) {
  const int area = kernel_w * kernel_h;
  const int e = bottom.packing;
  const int64_t W = bottom.w;
  const int64_t cstep_bytes = static_cast<int64_t>(bottom.cstep) * e;
  for (int kk = 0; kk < len_k; kk++) {
    const int kappa = k + kk;
    int group, t, lane;
    if (e == 8) {
      group = kappa / 8 / area;
      t = kappa / 8 % area;
      lane = kappa % 8;
    } else {
      group = kappa / area;
      t = kappa % area;
      lane = 0;
    }
    const int64_t y = static_cast<int64_t>(t / kernel_w) * dilation_h;
    const int64_t x = static_cast<int64_t>(t % kernel_w) * dilation_w;
    offsets[kk] = group * cstep_bytes + (y * W + x) * e + lane;
  }
}

// One B tile: columns j .. j + len_n - 1 of an output `outw` wide, in the
// column groups and pairs of the tile layout.
void im2col_fill(const Mat& bottom,
                 int8_t* tile,
                 int j,
                 int len_n,
                 int k,
                 int len_k,
                 int kernel_w,
                 int kernel_h,
                 int dilation_w,
                 int dilation_h,
                 int stride_w,
                 int stride_h,
                 int outw) {
  const KernelArray<int64_t> offsets(static_cast<size_t>(len_k));
  reduced_offsets(bottom, k, len_k, kernel_w, kernel_h, dilation_w, dilation_h, offsets.data());
  const int8_t* src = static_cast<const int8_t*>(bottom.data);
  const int e = bottom.packing;
  const int64_t W = bottom.w;
  const int pairs = len_k / 2;
  for_column_groups(len_n, [&](int c0, int g) {
    int64_t base[8];
    for (int n = 0; n < g; n++) {
      const int64_t pixel = j + c0 + n;
      base[n] = ((pixel / outw) * stride_h * W + (pixel % outw) * stride_w) * e;
    }
    int8_t* dst = tile + static_cast<size_t>(c0) * len_k;
    if (e == 8 && k % 8 == 0 && len_k % 8 == 0) {
#if VEXA_INT8_AVX2
      bool side_by_side = g == 8;
      for (int n = 1; n < g && side_by_side; n++)
        side_by_side = base[n] == base[0] + 8 * n;
      if (side_by_side) {
        // The 8 columns are neighbouring pixels, their elements 64 bytes in
        // a row: two loads, each shuffled so that 64-bit unit q holds pair q
        // of its 4 columns, then the units of both loads paired up.
        const __m256i pair_of_two =
            _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                             0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
        const __m256i spread = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        for (int kk = 0; kk < len_k; kk += 8) {
          const int8_t* from = src + base[0] + offsets[kk];
          // Unit q: pair q of columns 0-3 (z0) and of columns 4-7 (z1).
          const __m256i z0 = _mm256_permutevar8x32_epi32(
              _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)),
                                  pair_of_two),
              spread);
          const __m256i z1 = _mm256_permutevar8x32_epi32(
              _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32)),
                                  pair_of_two),
              spread);
          const __m256i pairs02 = _mm256_unpacklo_epi64(z0, z1);
          const __m256i pairs13 = _mm256_unpackhi_epi64(z0, z1);
          __m256i* run = reinterpret_cast<__m256i*>(dst + static_cast<size_t>(kk) * 8);
          _mm256_storeu_si256(run, _mm256_permute2x128_si256(pairs02, pairs13, 0x20));
          _mm256_storeu_si256(run + 1, _mm256_permute2x128_si256(pairs02, pairs13, 0x31));
        }
        return;
      }
#endif
      // Whole runs of 8 channels of one kernel position: each column's 8
      // bytes at once, spread as 4 pairs.
      for (int kk = 0; kk < len_k; kk += 8) {
        const int64_t o = offsets[kk];
        int8_t* run = dst + static_cast<size_t>(kk) * g;
        if (g == 8) {
          // 8 columns × 4 pairs: a transpose of 16-bit units.
          auto column = [&](int n) {
            return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + base[n] + o));
          };
          const __m128i c01 = _mm_unpacklo_epi64(column(0), column(1));
          const __m128i c23 = _mm_unpacklo_epi64(column(2), column(3));
          const __m128i c45 = _mm_unpacklo_epi64(column(4), column(5));
          const __m128i c67 = _mm_unpacklo_epi64(column(6), column(7));
          const __m128i t0 = _mm_unpacklo_epi16(c01, c23), t1 = _mm_unpackhi_epi16(c01, c23);
          const __m128i t2 = _mm_unpacklo_epi16(c45, c67), t3 = _mm_unpackhi_epi16(c45, c67);
          const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
          const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
          __m128i* rows = reinterpret_cast<__m128i*>(run);
          _mm_storeu_si128(rows, _mm_unpacklo_epi64(u0, u2));
          _mm_storeu_si128(rows + 1, _mm_unpackhi_epi64(u0, u2));
          _mm_storeu_si128(rows + 2, _mm_unpacklo_epi64(u1, u3));
          _mm_storeu_si128(rows + 3, _mm_unpackhi_epi64(u1, u3));
          continue;
        }
        for (int n = 0; n < g; n++) {
          uint64_t v;
          std::memcpy(&v, src + base[n] + o, 8);
          for (int q = 0; q < 4; q++) {
            const uint16_t pair = static_cast<uint16_t>(v >> (16 * q));
            std::memcpy(run + 2 * (q * g + n), &pair, 2);
          }
        }
      }
      return;
    }
    for (int p = 0; p < pairs; p++) {
      const int64_t o0 = offsets[2 * p];
      const int64_t o1 = offsets[2 * p + 1];
      if (o1 == o0 + 1) {
        // Both values lie side by side in every column (neighbouring lanes
        // or kernel columns).
        for (int n = 0; n < g; n++)
          std::memcpy(dst + 2 * n, src + base[n] + o0, 2);
      } else {
        for (int n = 0; n < g; n++) {
          dst[2 * n] = src[base[n] + o0];
          dst[2 * n + 1] = src[base[n] + o1];
        }
      }
      dst += 2 * g;
    }
    if (len_k % 2 != 0) {
      const int64_t o = offsets[len_k - 1];
      for (int n = 0; n < g; n++)
        dst[n] = src[base[n] + o];
    }
  });
}
// ------------------------------------------------------------- gemm

// Stores an R × G block of sums (acc lanes: row r, column 4v + l) at
// dst[r · row_step + c · column_step].
template <int R, int G>
void store_block(const __m128i (&acc)[R][(G + 3) / 4],
                 int32_t* dst,
                 ptrdiff_t row_step,
                 ptrdiff_t column_step) {
  if constexpr (R == 4 && G % 4 == 0) {
    if (row_step == 1 && column_step == 4) {
      // Packing 4: a column's 4 rows are one vector (a 4 × 4 transpose).
      for (int v = 0; v < G / 4; v++) {
        __m128i t[4] = {acc[0][v], acc[1][v], acc[2][v], acc[3][v]};
        transpose4(t);
        for (int l = 0; l < 4; l++)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (4 * v + l) * 4), t[l]);
      }
      return;
    }
  }
  for (int r = 0; r < R; r++) {
    int32_t lanes[8];
    for (int v = 0; v < (G + 3) / 4; v++)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 4 * v), acc[r][v]);
    for (int c = 0; c < G; c++)
      dst[r * row_step + c * column_step] = lanes[c];
  }
}

template <int R, int G>
void load_block(__m128i (&acc)[R][(G + 3) / 4], const int32_t* src) {
  for (int r = 0; r < R; r++) {
    int32_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(lanes, src + r * G, sizeof(int32_t) * G);
    for (int v = 0; v < (G + 3) / 4; v++)
      acc[r][v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes + 4 * v));
  }
}

// `count` bytes widened to int16 (sign-extended), 16 at a time.
void widen_bytes(const int8_t* src, int16_t* dst, size_t count) {
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), widen_lo8(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), widen_hi8(bytes));
  }
  for (; i < count; i++)
    dst[i] = src[i];
}

// A Mat of bytes as int16 values at the same element offsets (0 or -100).
int widened(const Mat& bytes, Mat& out, Allocator* allocator) {
  out.create(bytes.w, bytes.h, bytes.c, 2u, allocator);
  if (out.empty())
    return -100;
  widen_bytes(static_cast<const int8_t*>(bytes.data), static_cast<int16_t*>(out.data),
              bytes.cstep * bytes.c);
  return 0;
}

// One (row group, column group) of the im2col gemm over one K block.
struct Im2colBlock {
  const int16_t* a;
  const int16_t* b;
  int len_k;
  bool first, last;
  int32_t* partial;  // R × G sums between K blocks, row by row
  int32_t* out;      // (row 0, column 0) in int32_sums
  ptrdiff_t row_step, column_step;
  ptrdiff_t pack4_step;  // packing 4: from rows 0-3 to rows 4-7 (the next channel)

  template <int R, int G>
  void start(__m128i (&acc)[R][(G + 3) / 4]) const {
    if (first) {
      for (auto& row : acc)
        for (__m128i& v : row)
          v = _mm_setzero_si128();
    } else {
      load_block<R, G>(acc, partial);
    }
  }

  template <int R, int G>
  void finish(const __m128i (&acc)[R][(G + 3) / 4]) const {
    if (last)
      store_block<R, G>(acc, out, row_step, column_step);
    else
      store_block<R, G>(acc, partial, G, 1);
  }

  template <int R, int G>
  void run() {
#if VEXA_INT8_AVX2
    if constexpr (R == 8) {
      run8<G>();
    } else
#endif
    {
      __m128i acc[R][(G + 3) / 4];
      start<R, G>(acc);
      pair_block<int16_t, int16_t, R, G>(a, b, len_k, acc);
      finish<R, G>(acc);
    }
  }

#if VEXA_INT8_AVX2
  // An 8-row group: its sums stay in Rows8's arrangement between K blocks.
  template <int G>
  void run8() {
    Rows8<G> block;
    if (first)
      block.zero();
    else
      block.load(partial);
    block.accumulate(a, b, len_k);
    if (!last) {
      block.store(partial);
      return;
    }
    __m256i columns[G];
    block.columns(columns);
    if (column_step == 4) {
      // Packing 4: rows 0-3 of a column are one element, rows 4-7 one in
      // the next channel.
      for (int c = 0; c < G; c++) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * c),
                         _mm256_castsi256_si128(columns[c]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pack4_step + 4 * c),
                         _mm256_extracti128_si256(columns[c], 1));
      }
    } else if constexpr (G == 8) {
      transpose8(columns);
      for (int r = 0; r < 8; r++)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * row_step), columns[r]);
    } else {
      for (int c = 0; c < G; c++) {
        int32_t lanes[8];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), columns[c]);
        for (int r = 0; r < 8; r++)
          out[r * row_step + c] = lanes[r];
      }
    }
  }
#endif
};

// ------------------------------------------------------------- packed direct

// The byte of (output lane j, input lane l) in a weight element of an
// output group of a and an input group of b.
int packed_weight_index(int a, int b, int j, int l) {
  if (a >= 4) {
    if (b == 8)
      return (l / 2) * 2 * a + j * 2 + l % 2;
    return b == 2 ? j * 2 + l : j;
  }
  if (a == 2) {
    if (b == 8)
      return j * 8 + l;
    return b == 2 ? l * 2 + j : j;
  }
  return l;
}

// The output groups of the packed direct layouts: groups of `widest` (4,
// or 8 in the AVX2 layout) while they fit, then at most one each of 4, 2, 1.
// The count of groups of the first n channels (n a group's start: the
// group's channel in the weights).
int packed_group_count(int n, int widest) {
  const int first = widest == 8 ? n / 8 + (n % 8) / 4 : n / 4;
  return first + (n % 4) / 2 + n % 2;
}

// The width of the group that starts with `left` channels to go.
int packed_group_width(int left, int widest) {
  if (left >= widest)
    return widest;
  return left >= 4 ? 4 : (left >= 2 ? 2 : 1);
}
// ------------------------------------------------------------- drivers

int gemm_forward(const GemmCpuShape& cpu,
                 const Mat& padded,
                 Mat& int32_sums,
                 const Mat& weights,
                 int kernel_w,
                 int kernel_h,
                 int dilation_w,
                 int dilation_h,
                 int stride_w,
                 int stride_h,
                 int thread_count,
                 const NetOptions& opt) {
  const int outw = int32_sums.w;
  const int outh = int32_sums.h;
  const int out_pack = int32_sums.packing;
  const int pi = padded.packing;
  const int M = int32_sums.c * out_pack;
  const int N = outw * outh;
  const int area = kernel_w * kernel_h;
  const int K = area * padded.c * pi;
  if (N < 1 || M < 1 || K < 1)
    return 0;
  int m_tile = 0, n_tile = 0, k_tile = 0;
#if VEXA_INT8_AVX2
  sse2::conv_int8_choose_tiles_avx2_for(cpu, M, N, K, &m_tile, &n_tile, &k_tile, thread_count);
#else
  sse2::conv_int8_choose_tiles_for(cpu, M, N, K, &m_tile, &n_tile, &k_tile, thread_count);
#endif
  if (pi == 8)
    k_tile = (k_tile + 7) / 8 * 8;
  const int blocks_m = ceil_div(M, m_tile);
  const int blocks_n = ceil_div(N, n_tile);
  const int blocks_k = ceil_div(K, k_tile);
  if ((pi != 1 && pi != 8) || (out_pack != 1 && out_pack != 4) || padded.elemsize != 1u * pi ||
      int32_sums.elemsize != 4u * out_pack || weights.elemsize != 1u ||
      weights.w != m_tile * k_tile || weights.h != blocks_k || weights.c != blocks_m ||
      (padded.w - 1 - (kernel_w - 1) * dilation_w) / stride_w + 1 < outw ||
      (padded.h - 1 - (kernel_h - 1) * dilation_h) / stride_h + 1 < outh) {
    vexa_log(kLogError, "int8 gemm convolution: blobs or weights do not fit together");
    return -1;
  }

  Mat b_tiles;
  b_tiles.create(n_tile * k_tile, blocks_k, blocks_n, 1u, opt.temp_alloc);
  if (b_tiles.empty())
    return -100;
  for (int q = 0; q < blocks_n * blocks_k; q++) {
    const int jb = q / blocks_k, kb = q % blocks_k;
    const int j = jb * n_tile, k = kb * k_tile;
    const int len_n = isa_min(N - j, n_tile), len_k = isa_min(K - k, k_tile);
    Mat tile = b_tiles;
    tile.data = static_cast<int8_t*>(b_tiles.data) + b_tiles.cstep * jb +
                static_cast<size_t>(b_tiles.w) * kb;
    const bool dense = dilation_w == 1 && dilation_h == 1;
    if (kernel_w == 1 && kernel_h == 1 && stride_w == 2 && stride_h == 2)
      sse2::conv_int8_im2col_k1s2(padded, tile, j, len_n, k, len_k);
    else if (dense && kernel_w == 3 && kernel_h == 3 && stride_w == 1 && stride_h == 1)
      sse2::conv_int8_im2col_k3s1(padded, tile, j, len_n, k, len_k);
    else if (dense && kernel_w == 3 && kernel_h == 3 && stride_w == 2 && stride_h == 2)
      sse2::conv_int8_im2col_k3s2(padded, tile, j, len_n, k, len_k);
    else if (dense && kernel_w == 5 && kernel_h == 5 && stride_w == 1 && stride_h == 1)
      sse2::conv_int8_im2col_k5s1(padded, tile, j, len_n, k, len_k);
    else if (dense && kernel_w == 5 && kernel_h == 5 && stride_w == 2 && stride_h == 2)
      sse2::conv_int8_im2col_k5s2(padded, tile, j, len_n, k, len_k);
    else if (dense && kernel_w == 7 && kernel_h == 7 && stride_w == 2 && stride_h == 2)
      sse2::conv_int8_im2col_k7s2(padded, tile, j, len_n, k, len_k);
    else
      im2col_fill(padded, static_cast<int8_t*>(tile.data), j, len_n, k, len_k, kernel_w, kernel_h,
                  dilation_w, dilation_h, stride_w, stride_h, outw);
  }

  // Both tiles widened to int16 once: every A tile serves all column
  // blocks and every B tile all row blocks, which would widen them again.
  Mat a16, b16;
  if (widened(weights, a16, opt.temp_alloc) != 0 || widened(b_tiles, b16, opt.temp_alloc) != 0)
    return -100;
  b_tiles.release();

  // Partial sums between K blocks; the loops run on this thread, so one
  // slice serves.
  Mat c_tile;
  if (k_tile < K) {
    c_tile.create(n_tile * m_tile, 1, 1, 4u, opt.temp_alloc);
    if (c_tile.empty())
      return -100;
  }
  int32_t* sums = static_cast<int32_t*>(int32_sums.data);
  const size_t cstep = int32_sums.cstep;
  for (int ib = 0; ib < blocks_m; ib++) {
    const int i = ib * m_tile;
    const int len_m = isa_min(M - i, m_tile);
    for (int jb = 0; jb < blocks_n; jb++) {
      const int j = jb * n_tile;
      const int len_n = isa_min(N - j, n_tile);
      for (int kb = 0; kb < blocks_k; kb++) {
        const int k = kb * k_tile;
        const int len_k = isa_min(K - k, k_tile);
        const int16_t* A = static_cast<const int16_t*>(a16.data) + a16.cstep * ib +
                           static_cast<size_t>(a16.w) * kb;
        const int16_t* B = static_cast<const int16_t*>(b16.data) + b16.cstep * jb +
                           static_cast<size_t>(b16.w) * kb;
        auto block_at = [&](int ii, int R, int jj) {
          Im2colBlock block;
          block.a = A + static_cast<size_t>(ii) * len_k;
          block.b = B + static_cast<size_t>(jj) * len_k;
          block.len_k = len_k;
          block.first = kb == 0;
          block.last = kb == blocks_k - 1;
          block.partial = c_tile.empty()
                              ? nullptr
                              : static_cast<int32_t*>(c_tile.data) +
                                    static_cast<size_t>(ii) * len_n + static_cast<size_t>(jj) * R;
          const int ch = i + ii;
          const size_t pixel = static_cast<size_t>(j) + jj;
          block.pack4_step = static_cast<ptrdiff_t>(cstep) * 4;
          if (out_pack == 4) {
            block.out = sums + ((ch / 4) * cstep + pixel) * 4 + ch % 4;
            block.row_step = 1;
            block.column_step = 4;
          } else {
            block.out = sums + ch * cstep + pixel;
            block.row_step = static_cast<ptrdiff_t>(cstep);
            block.column_step = 1;
          }
          return block;
        };
        // Column groups outside, row groups inside: a column group's B
        // values stay in the first-level cache for every row group.
        for_column_groups(len_n, [&](int jj, int G) {
          for_row_groups(len_m, [&](int ii, int R) {
            Im2colBlock block = block_at(ii, R, jj);
            dispatch_block(R, G, block);
          });
        });
      }
    }
  }
  return 0;
}

#if VEXA_INT8_AVX2
// One group of 8 output channels (starting at L) of the packed direct
// convolution over every pixel, 4 pixels at a time. Lane o of a pixel's
// accumulator is output channel L + o; the records are the 8-wide ones of
// convolution_int8.h, sign-extended to 16 bits: an input group of 8 as four
// 16-lane vectors (pair j of the 8 outputs), each against pair j of the
// pixel's inputs broadcast; a pair as one such vector; a single input as
// (weight, 0) lanes against (input, 0).
void direct_group8(const int8_t* src,
                   int64_t in_cstep,
                   int pi,
                   int C_in,
                   const int64_t* offsets,
                   int area,
                   const int8_t* wchannel,
                   int32_t* sums,
                   size_t out_cstep,
                   int po,
                   int L,
                   int N,
                   int outw,
                   int64_t w,
                   int stride_w,
                   int stride_h) {
  for (int p0 = 0; p0 < N; p0 += 4) {
    const int np = isa_min(4, N - p0);
    int64_t base[4];
    for (int n = 0; n < np; n++) {
      const int64_t pixel = p0 + n;
      base[n] = ((pixel / outw) * stride_h * w + (pixel % outw) * stride_w) * pi;
    }
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_setzero_si256()};
    const int8_t* wp = wchannel;
    int q = 0;
    while (q < C_in) {
      const int ig = C_in - q >= 8 ? 8 : (C_in - q >= 2 ? 2 : 1);
      for (int t = 0; t < area; t++) {
        int8_t x[4][8];
        for (int n = 0; n < np; n++) {
          if (pi == 8) {
            std::memcpy(x[n], src + (q / 8) * in_cstep + base[n] + offsets[t], 8);
          } else {
            for (int l = 0; l < ig; l++)
              x[n][l] = src[(q + l) * in_cstep + base[n] + offsets[t]];
          }
        }
        if (ig == 8) {
          __m256i wv[4];
          for (int j = 0; j < 4; j++)
            wv[j] = _mm256_cvtepi8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp + 16 * j)));
          for (int n = 0; n < np; n++) {
            int16_t xs[8];
            for (int l = 0; l < 8; l++)
              xs[l] = x[n][l];
            for (int j = 0; j < 4; j++) {
              int32_t pair;
              std::memcpy(&pair, xs + 2 * j, sizeof(pair));
              acc[n] = _mm256_add_epi32(acc[n], _mm256_madd_epi16(wv[j], _mm256_set1_epi32(pair)));
            }
          }
        } else if (ig == 2) {
          const __m256i wv =
              _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp)));
          for (int n = 0; n < np; n++) {
            const uint32_t pair = static_cast<uint16_t>(x[n][0]) |
                                  (static_cast<uint32_t>(static_cast<uint16_t>(x[n][1])) << 16);
            acc[n] = _mm256_add_epi32(
                acc[n], _mm256_madd_epi16(wv, _mm256_set1_epi32(static_cast<int32_t>(pair))));
          }
        } else {
          int64_t record;
          std::memcpy(&record, wp, sizeof(record));
          const __m256i wv = _mm256_cvtepi8_epi32(_mm_cvtsi64_si128(record));
          for (int n = 0; n < np; n++)
            acc[n] = _mm256_add_epi32(
                acc[n], _mm256_madd_epi16(wv, _mm256_set1_epi32(static_cast<uint16_t>(x[n][0]))));
        }
        wp += 8 * ig;
      }
      q += ig;
    }
    for (int n = 0; n < np; n++) {
      const size_t pixel = static_cast<size_t>(p0) + n;
      if (po == 4) {
        int32_t* to = sums + ((L / 4) * out_cstep + pixel) * 4;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(acc[n]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + out_cstep * 4),
                         _mm256_extracti128_si256(acc[n], 1));
      } else {
        int32_t lanes[8];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc[n]);
        for (int o = 0; o < 8; o++)
          sums[(L + o) * out_cstep + pixel] = lanes[o];
      }
    }
  }
}
#endif

int direct_forward(const Mat& padded,
                   Mat& int32_sums,
                   const Mat& weights,
                   int kernel_w,
                   int kernel_h,
                   int dilation_w,
                   int dilation_h,
                   int stride_w,
                   int stride_h,
                   const NetOptions& opt) {
  (void)opt;
  const int outw = int32_sums.w;
  const int outh = int32_sums.h;
  const int po = int32_sums.packing;
  const int pi = padded.packing;
  const int C_out = int32_sums.c * po;
  const int C_in = padded.c * pi;
  const int area = kernel_w * kernel_h;
  const int a = packed_group_width(C_out, kWidestRows);
  const int b = C_in >= 8 ? 8 : (C_in >= 2 ? 2 : 1);
  if ((pi != 1 && pi != 8) || (po != 1 && po != 4) || padded.elemsize != 1u * pi ||
      int32_sums.elemsize != 4u * po || weights.elemsize != static_cast<size_t>(a) * b ||
      weights.w != area || weights.c != packed_group_count(C_out, kWidestRows) ||
      (padded.w - 1 - (kernel_w - 1) * dilation_w) / stride_w + 1 < outw ||
      (padded.h - 1 - (kernel_h - 1) * dilation_h) / stride_h + 1 < outh) {
    vexa_log(kLogError, "int8 packed convolution: blobs or weights do not fit together");
    return -1;
  }
  const int64_t w = padded.w;
  const KernelArray<int64_t> offsets(static_cast<size_t>(area));
  for (int y = 0; y < kernel_h; y++)
    for (int x = 0; x < kernel_w; x++)
      offsets[y * kernel_w + x] = (y * dilation_h * w + int64_t{x} * dilation_w) * pi;
  const int8_t* src = static_cast<const int8_t*>(padded.data);
  const int64_t in_cstep = static_cast<int64_t>(padded.cstep) * pi;
  int32_t* sums = static_cast<int32_t*>(int32_sums.data);
  const size_t out_cstep = int32_sums.cstep;
  const int N = outw * outh;

  int L = 0;
  while (L < C_out) {
    const int og = packed_group_width(C_out - L, kWidestRows);
    const int8_t* wchannel = static_cast<const int8_t*>(weights.data) +
                             weights.cstep * weights.elemsize * packed_group_count(L, kWidestRows);
#if VEXA_INT8_AVX2
    if (og == 8) {
      direct_group8(src, in_cstep, pi, C_in, offsets.data(), area, wchannel, sums, out_cstep, po, L,
                    N, outw, w, stride_w, stride_h);
      L += og;
      continue;
    }
#endif
    for (int p0 = 0; p0 < N; p0 += 4) {
      const int np = isa_min(4, N - p0);
      int64_t base[4];
      for (int n = 0; n < np; n++) {
        const int64_t pixel = p0 + n;
        base[n] = ((pixel / outw) * stride_h * w + (pixel % outw) * stride_w) * pi;
      }
      // Lane j of acc[n]: output channel L + j at pixel p0 + n.
      __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                        _mm_setzero_si128()};
      int32_t scalar[4][4] = {};
      const int8_t* wp = wchannel;
      int q = 0;
      while (q < C_in) {
        const int ig = C_in - q >= 8 ? 8 : (C_in - q >= 2 ? 2 : 1);
        for (int t = 0; t < area; t++) {
          int8_t x[4][8];
          for (int n = 0; n < np; n++) {
            if (pi == 8) {
              std::memcpy(x[n], src + (q / 8) * in_cstep + base[n] + offsets[t], 8);
            } else {
              for (int l = 0; l < ig; l++)
                x[n][l] = src[(q + l) * in_cstep + base[n] + offsets[t]];
            }
          }
          if (og == 4 && ig == 8) {
            // Weight pairs q of the four outputs, one vector per input pair;
            // each pixel's input pair broadcast against it.
            const __m128i w01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp));
            const __m128i w23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp + 16));
            const __m128i wv[4] = {widen_lo8(w01), widen_hi8(w01), widen_lo8(w23), widen_hi8(w23)};
            for (int n = 0; n < np; n++) {
              const __m128i xv = load_i16(x[n], 8);
              for (int pair = 0; pair < 4; pair++)
                acc[n] = madd_acc(acc[n], broadcast_lane(xv, pair), wv[pair]);
            }
          } else {
            for (int n = 0; n < np; n++)
              for (int j = 0; j < og; j++)
                for (int l = 0; l < ig; l++)
                  scalar[n][j] += int32_t{x[n][l]} * wp[packed_weight_index(og, ig, j, l)];
          }
          wp += og * ig;
        }
        q += ig;
      }
      for (int n = 0; n < np; n++) {
        int32_t lanes[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc[n]);
        const size_t pixel = static_cast<size_t>(p0) + n;
        for (int j = 0; j < og; j++) {
          const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(lanes[j]) +
                                                 static_cast<uint32_t>(scalar[n][j]));
          const int ch = L + j;
          if (po == 4)
            sums[((ch / 4) * out_cstep + pixel) * 4 + ch % 4] = v;
          else
            sums[ch * out_cstep + pixel] = v;
        }
      }
    }
    L += og;
  }
  return 0;
}

}  // namespace conv_int8

namespace conv_int8_winograd {

using conv_int8::dispatch_block;
using conv_int8::for_column_groups;
using conv_int8::for_row_groups;

// Scalar and 8-lane int16 arithmetic for the transforms; every component
// fits in 16 bits (|d| ≤ 128, row sums of |B| at most 10), so both agree.
struct ScalarOps {
  using V = int;
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V shl(V a, int n) { return a * (1 << n); }
};

struct VectorOps {
  using V = __m128i;
  static V add(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V shl(V a, int n) { return _mm_slli_epi16(a, n); }
};

// The one-dimensional input transforms: out[i] = Σ B[i][j] · x[j] with B of
// F(4,3):                     F(2,3):
//   4  0 -5  0  1  0            1  0 -1  0
//   0 -4 -4  1  1  0            0  1  1  0
//   0  4 -4 -1  1  0            0 -1  1  0
//   0 -2 -1  2  1  0            0 -1  0  1
//   0  2 -1 -2  1  0
//   0  4  0 -5  0  1
template <typename Ops>
struct Transform43 {
  static constexpr int T = 6;
  using V = typename Ops::V;
  static void run(const V* x, int step, V* out, int out_step) {
    const V x1 = x[step], x2 = x[2 * step], x3 = x[3 * step], x4 = x[4 * step];
    const V a = Ops::sub(x4, x2);               // x4 - x2
    const V b = Ops::sub(x3, x1);               // x3 - x1
    const V c = Ops::sub(x4, Ops::shl(x2, 2));  // x4 - 4 x2
    const V d = Ops::sub(x3, Ops::shl(x1, 2));  // x3 - 4 x1
    out[0] = Ops::add(Ops::sub(Ops::shl(x[0], 2), Ops::add(Ops::shl(x2, 2), x2)), x4);
    out[out_step] = Ops::add(c, d);
    out[2 * out_step] = Ops::sub(c, d);
    out[3 * out_step] = Ops::add(a, Ops::shl(b, 1));
    out[4 * out_step] = Ops::sub(a, Ops::shl(b, 1));
    out[5 * out_step] =
        Ops::add(Ops::sub(Ops::shl(x1, 2), Ops::add(Ops::shl(x3, 2), x3)), x[5 * step]);
  }
};

template <typename Ops>
struct Transform23 {
  static constexpr int T = 4;
  using V = typename Ops::V;
  static void run(const V* x, int step, V* out, int out_step) {
    const V x1 = x[step], x2 = x[2 * step];
    out[0] = Ops::sub(x[0], x2);
    out[out_step] = Ops::add(x1, x2);
    out[2 * out_step] = Ops::sub(x2, x1);
    out[3 * out_step] = Ops::sub(x[3 * step], x1);
  }
};

// V[T · h + v] = Σ B[v][y] · B[h][x] · d[y][x]: rows first, then columns.
template <template <typename> class Transform, typename Ops, int T>
void transform_window(const typename Ops::V (&d)[T][T], typename Ops::V (&out)[T * T]) {
  typename Ops::V rows[T][T];  // rows[y][h]
  for (int y = 0; y < T; y++)
    Transform<Ops>::run(&d[y][0], 1, &rows[y][0], 1);
  for (int h = 0; h < T; h++)
    Transform<Ops>::run(&rows[0][h], T, &out[T * h], 1);
}

// Scalar channel s at (y, x), 0 outside the blob.
int input_value(const Mat& bottom, int s, int y, int x) {
  if (y >= bottom.h || x >= bottom.w)
    return 0;
  const int e = bottom.packing;
  return static_cast<const int8_t*>(
      bottom.data)[((s / e) * bottom.cstep + static_cast<size_t>(y) * bottom.w + x) * e + s % e];
}

template <int m, template <typename> class Transform>
void transform_input(const Mat& bottom,
                     Mat& scratch,
                     int first_tile,
                     int tile_count,
                     int first_channel,
                     int channel_count) {
  constexpr int T = m + 2;
  constexpr int C = T * T;
  if (tile_count < 1 || channel_count < 1)
    return;
  const int tw = (bottom.w - 2 + m - 1) / m;
  int16_t* out = static_cast<int16_t*>(scratch.data);
  const int n = tile_count;
  int c0 = 0;
  while (c0 < channel_count) {
    const int left = channel_count - c0;
    const int g = left >= 8 ? 8 : (left >= 2 ? 2 : 1);
    int16_t* group = out + static_cast<size_t>(c0) * C * n;
    const int s0 = first_channel + c0;
    for (int t = 0; t < n; t++) {
      const int tile = first_tile + t;
      const int wy = tile / tw * m, wx = tile % tw * m;
      if (g == 8) {
        __m128i d[T][T];
        const bool whole_pack = bottom.packing == 8 && s0 % 8 == 0;
        for (int y = 0; y < T; y++) {
          for (int x = 0; x < T; x++) {
            const int yy = wy + y, xx = wx + x;
            if (yy >= bottom.h || xx >= bottom.w) {
              d[y][x] = _mm_setzero_si128();
            } else if (whole_pack) {
              const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(
                  static_cast<const int8_t*>(bottom.data) +
                  ((s0 / 8) * bottom.cstep + static_cast<size_t>(yy) * bottom.w + xx) * 8));
              d[y][x] = conv_int8::widen_lo8(bytes);
            } else {
              int16_t lanes[8];
              for (int l = 0; l < 8; l++)
                lanes[l] = static_cast<int16_t>(input_value(bottom, s0 + l, yy, xx));
              d[y][x] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
            }
          }
        }
        __m128i V[C];
        transform_window<Transform, VectorOps, T>(d, V);
        for (int q = 0; q < C; q++)
          _mm_storeu_si128(
              reinterpret_cast<__m128i*>(group + static_cast<size_t>(q) * n * 8 + t * 8), V[q]);
      } else {
        for (int c = 0; c < g; c++) {
          int d[T][T];
          for (int y = 0; y < T; y++)
            for (int x = 0; x < T; x++)
              d[y][x] = input_value(bottom, s0 + c, wy + y, wx + x);
          int V[C];
          transform_window<Transform, ScalarOps, T>(d, V);
          for (int q = 0; q < C; q++)
            group[static_cast<size_t>(q) * n * g + t * g + c] = static_cast<int16_t>(V[q]);
        }
      }
    }
    c0 += g;
  }
}

int16_t* view_row(const Mat& view, int q) {
  return reinterpret_cast<int16_t*>(static_cast<unsigned char*>(view.data) +
                                    static_cast<size_t>(q) * view.w * view.elemsize);
}

// One (row group, column group) of one component over one K block; the
// accumulator block holds (r, t) at t · R + r after the last K block (8-row
// groups keep Rows8's arrangement before it).
struct WinogradBlock {
  const int16_t* a;
  const int16_t* b;
  int k_count;
  bool first, last;
  int32_t* acc;

  template <int R, int G>
  void start(__m128i (&sums)[R][(G + 3) / 4]) const {
    constexpr int kVectors = (G + 3) / 4;
    if (first) {
      for (auto& row : sums)
        for (__m128i& v : row)
          v = _mm_setzero_si128();
    } else if (R == 4 && G % 4 == 0) {
      // Tile t's 4 rows are one vector: transpose to rows by 4 tiles.
      for (int v = 0; v < kVectors; v++) {
        __m128i t[4];
        for (int l = 0; l < 4; l++)
          t[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + (4 * v + l) * 4));
        conv_int8::transpose4(t);
        for (int r = 0; r < 4; r++)
          sums[r % R][v] = t[r];
      }
    } else {
      for (int r = 0; r < R; r++) {
        for (int v = 0; v < kVectors; v++) {
          int32_t lanes[4] = {0, 0, 0, 0};
          for (int l = 0; l < 4 && 4 * v + l < G; l++)
            lanes[l] = acc[(4 * v + l) * R + r];
          sums[r][v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
        }
      }
    }
  }

  template <int R, int G>
  void finish(const __m128i (&sums)[R][(G + 3) / 4]) const {
    constexpr int kVectors = (G + 3) / 4;
    if (R == 4 && G % 4 == 0) {
      for (int v = 0; v < kVectors; v++) {
        __m128i t[4];
        for (int r = 0; r < 4; r++)
          t[r] = sums[r % R][v];
        conv_int8::transpose4(t);
        for (int l = 0; l < 4; l++)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + (4 * v + l) * 4), t[l]);
      }
      return;
    }
    for (int r = 0; r < R; r++) {
      for (int v = 0; v < kVectors; v++) {
        int32_t lanes[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums[r][v]);
        for (int l = 0; l < 4 && 4 * v + l < G; l++)
          acc[(4 * v + l) * R + r] = lanes[l];
      }
    }
  }

  template <int R, int G>
  void run() {
#if VEXA_INT8_AVX2
    if constexpr (R == 8) {
      conv_int8::Rows8<G> block;
      if (first)
        block.zero();
      else
        block.load(acc);
      block.accumulate(a, b, k_count);
      if (!last) {
        block.store(acc);
        return;
      }
      // Tile t's 8 row sums together.
      __m256i tiles[G];
      block.columns(tiles);
      for (int t = 0; t < G; t++)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + 8 * t), tiles[t]);
    } else
#endif
    {
      __m128i sums[R][(G + 3) / 4];
      start<R, G>(sums);
      conv_int8::pair_block<int16_t, int16_t, R, G>(a, b, k_count, sums);
      finish<R, G>(sums);
    }
  }
};

// 32-bit wrapping arithmetic for the output transforms, on one value or
// on 4 lanes (4 output channels): the components' sums wrapped modulo 2^32;
// the value before the division is exact once it fits in int32.
struct ScalarOps32 {
  using V = uint32_t;
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V shl(V a, int n) { return a << n; }
};

struct VectorOps32 {
  using V = __m128i;
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi32(a, b); }
  static V shl(V a, int n) { return _mm_slli_epi32(a, n); }
};

// Aᵀ · m · A of F(4,3), the terms of position row or column 5 taken 4
// times (the weights' last G row is a quarter of the others' scale); m(u, v)
// at mv[6 u + v]; out[r][c] is 576 times the sum.
template <typename Ops>
void output_f43(const typename Ops::V (&mv)[36], typename Ops::V (&out)[4][4]) {
  using V = typename Ops::V;
  V s[4][6];
  for (int u = 0; u < 6; u++) {
    const V* m = mv + 6 * u;
    const V a = Ops::add(m[1], m[2]), b = Ops::sub(m[1], m[2]);
    const V c = Ops::add(m[3], m[4]), d = Ops::sub(m[3], m[4]);
    V t[4] = {Ops::add(Ops::add(m[0], a), c), Ops::add(b, Ops::shl(d, 1)),
              Ops::add(a, Ops::shl(c, 2)),
              Ops::add(Ops::add(b, Ops::shl(d, 3)), Ops::shl(m[5], 2))};
    for (int r = 0; r < 4; r++)
      s[r][u] = u == 5 ? Ops::shl(t[r], 2) : t[r];
  }
  for (int r = 0; r < 4; r++) {
    const V* v = s[r];
    const V a = Ops::add(v[1], v[2]), b = Ops::sub(v[1], v[2]);
    const V c = Ops::add(v[3], v[4]), d = Ops::sub(v[3], v[4]);
    out[r][0] = Ops::add(Ops::add(v[0], a), c);
    out[r][1] = Ops::add(b, Ops::shl(d, 1));
    out[r][2] = Ops::add(a, Ops::shl(c, 2));
    out[r][3] = Ops::add(Ops::add(b, Ops::shl(d, 3)), v[5]);
  }
}

// Aᵀ · m · A of F(2,3); out[r][c] is 4 times the sum.
template <typename Ops>
void output_f23(const typename Ops::V (&mv)[16], typename Ops::V (&out)[2][2]) {
  using V = typename Ops::V;
  V s[2][4];
  for (int u = 0; u < 4; u++) {
    const V* m = mv + 4 * u;
    s[0][u] = Ops::add(Ops::add(m[0], m[1]), m[2]);
    s[1][u] = Ops::add(Ops::sub(m[1], m[2]), m[3]);
  }
  for (int r = 0; r < 2; r++) {
    out[r][0] = Ops::add(Ops::add(s[r][0], s[r][1]), s[r][2]);
    out[r][1] = Ops::add(Ops::sub(s[r][1], s[r][2]), s[r][3]);
  }
}

template <int m, typename Ops>
void output_transform(const typename Ops::V (&mv)[(m + 2) * (m + 2)],
                      typename Ops::V (&out)[m][m]) {
  if constexpr (m == 4)
    output_f43<Ops>(mv, out);
  else
    output_f23<Ops>(mv, out);
}

// The sum S from the value before the division, v = 576 S (F(4,3)) or 4 S
// (F(2,3)) taken modulo 2^32. F(2,3): v >> 2, exact while 4 |S| < 2^31.
// F(4,3): v >> 6 is 9 S modulo 2^26 (the shift divides the wrapped 2^32 by
// 64 too); times 9's inverse (9 · 0x38E38E39 = 1 modulo 2^32) it is S modulo
// 2^26, which sign-extended from bit 25 is S itself while |S| < 2^25. So
// F(4,3) stays exact for up to sse2::kMaxInt8F43Channels input channels even
// though 576 S passes int32 from 26 of them on.
constexpr uint32_t kInverseOf9 = 0x38E38E39u;

template <int m>
int32_t exact_quotient(uint32_t value) {
  const int32_t shifted = static_cast<int32_t>(value) >> (m == 4 ? 6 : 2);
  if constexpr (m == 4) {
    const uint32_t low26 = (static_cast<uint32_t>(shifted) * kInverseOf9) << 6;
    return static_cast<int32_t>(low26) >> 6;
  }
  return shifted;
}

template <int m>
__m128i exact_quotient(__m128i value) {
  const __m128i shifted = _mm_srai_epi32(value, m == 4 ? 6 : 2);
  if constexpr (m == 4) {
    const __m128i product =
        conv_int8::mullo32(shifted, _mm_set1_epi32(static_cast<int>(kInverseOf9)));
    return _mm_srai_epi32(_mm_slli_epi32(product, 6), 6);
  }
  return shifted;
}

// The tile gemm over channels chunk_first .. + chunk_count - 1 (chunk_first
// even) of a K block of k_count channels: the pairs from chunk_first / 2 on,
// and the lone last channel when the chunk ends the block with it. `first`:
// the sums start from zero; `last`: they are left in the accumulator's
// final arrangement.
void gemm_tile_range(const Mat& weights_view,
                     const Mat& packed_view,
                     int32_t* accumulator,
                     int C,
                     int m_count,
                     int n_count,
                     int k_count,
                     int chunk_first,
                     int chunk_count,
                     bool first,
                     bool last) {
  if (C < 1 || m_count < 1 || n_count < 1)
    return;
  conv_int8::for_row_groups(m_count, [&](int r0, int R) {
    for (int q = 0; q < C; q++) {
      const int16_t* a = view_row(weights_view, q) + static_cast<size_t>(r0) * k_count +
                         static_cast<size_t>(chunk_first / 2) * 2 * R;
      const int16_t* b = view_row(packed_view, q);
      int32_t* block = accumulator + static_cast<size_t>(r0) * C * n_count +
                       static_cast<size_t>(q) * n_count * R;
      auto block_at = [&](int t0, int G) {
        WinogradBlock run;
        run.a = a;
        run.b =
            b + static_cast<size_t>(t0) * k_count + static_cast<size_t>(chunk_first / 2) * 2 * G;
        run.k_count = chunk_count;
        run.first = first;
        run.last = last;
        run.acc = block + static_cast<size_t>(t0) * R;
        return run;
      };
      conv_int8::for_column_groups(n_count, [&](int t0, int G) {
        WinogradBlock run = block_at(t0, G);
        conv_int8::dispatch_block(R, G, run);
      });
    }
  });
}

// The scratch of one (N block, K block) into the packed view.
void pack_tile(const Mat& scratch, Mat& packed_view, int C, int n_count, int k_count) {
  if (C < 1 || n_count < 1 || k_count < 1)
    return;
  // Pairs start at even channels, as the scratch's groups of 8 and 2 do, so
  // a pair is one 32-bit unit of its group (copied with memcpy).
  const int16_t* src = static_cast<const int16_t*>(scratch.data);
  const size_t n = static_cast<size_t>(n_count);
  const int eights = k_count / 8 * 8;
  for (int q = 0; q < C; q++) {
    int16_t* row = view_row(packed_view, q);
    conv_int8::for_column_groups(n_count, [&](int t0, int group) {
      // Offsets are size_t and both loops over h get fixed bounds: with an int
      // h carried from one loop into the next, GCC could not rule out h * 8
      // overflowing and reasoned from that undefined behaviour (g is at most
      // 8, so nothing overflowed in fact).
      const size_t g = static_cast<size_t>(group);
      const size_t tile0 = static_cast<size_t>(t0);
      int16_t* block = row + tile0 * k_count;
      int c0 = 0;
      for (; c0 < eights; c0 += 8) {
        // Tile t's 8 channels (4 pairs) lie together: transpose tiles and
        // pairs, 4 × 4 units at a time.
        const int16_t* tiles = src + static_cast<size_t>(c0) * C * n + q * n * 8 + tile0 * 8;
        int16_t* pairs = block + static_cast<size_t>(c0 / 2) * 2 * g;
        const size_t quads = g / 4 * 4;
        for (size_t h = 0; h < quads; h += 4) {
          __m128i v[4];
          for (size_t l = 0; l < 4; l++)
            v[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tiles + (h + l) * 8));
          conv_int8::transpose4(v);
          for (size_t p = 0; p < 4; p++)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + p * 2 * g + 2 * h), v[p]);
        }
        for (size_t h = quads; h < g; h++)
          for (size_t p = 0; p < 4; p++)
            std::memcpy(pairs + p * 2 * g + 2 * h, tiles + h * 8 + 2 * p, 4);
      }
      // A pair group holds the column group's pairs side by side already.
      for (; c0 + 2 <= k_count; c0 += 2)
        std::memcpy(block + static_cast<size_t>(c0 / 2) * 2 * g,
                    src + static_cast<size_t>(c0) * C * n + q * n * 2 + tile0 * 2,
                    sizeof(int16_t) * 2 * g);
      if (c0 < k_count)
        std::memcpy(block + static_cast<size_t>(k_count / 2) * 2 * g,
                    src + static_cast<size_t>(c0) * C * n + q * n + tile0, sizeof(int16_t) * g);
    });
  }
}

template <int m>
int winograd_int8_forward(const GemmCpuShape& cpu,
                          const Mat& padded,
                          Mat& int32_sums,
                          const Mat& weights,
                          int thread_count,
                          const NetOptions& opt) {
  constexpr int T = m + 2;
  constexpr int P = T * T;
  const char* kind = m == 4 ? "F(4,3)" : "F(2,3)";
  const int outw = int32_sums.w, outh = int32_sums.h;
  const int out_pack = int32_sums.packing;
  const int pi = padded.packing;
  const int M = int32_sums.c * out_pack;
  const int K = padded.c * pi;
  const int w_tiles = (outw + m - 1) / m, h_tiles = (outh + m - 1) / m;
  const int N = w_tiles * h_tiles;
  if (N < 1 || M < 1 || K < 1)
    return 0;
  int m_tile = 0, n_tile = 0, k_tile = 0;
#if VEXA_INT8_AVX2
  sse2::winograd_int8_choose_tiles_avx2_for(cpu, M, N, K, &m_tile, &n_tile, &k_tile, thread_count);
#else
  sse2::conv_int8_winograd_choose_tiles_for(cpu, M, N, K, &m_tile, &n_tile, &k_tile, thread_count);
#endif
  const int blocks_m = (M + m_tile - 1) / m_tile;
  const int blocks_n = (N + n_tile - 1) / n_tile;
  const int blocks_k = (K + k_tile - 1) / k_tile;
  // The AVX2 layouts keep F(4,3)'s int16 values in 2-byte elements too.
  const size_t weight_elemsize = m == 4 && !VEXA_INT8_AVX2 ? 4u : 2u;
  if ((pi != 1 && pi != 8) || (out_pack != 1 && out_pack != 4) || padded.elemsize != 1u * pi ||
      int32_sums.elemsize != 4u * out_pack || padded.w < outw + 2 || padded.h < outh + 2 ||
      weights.elemsize != weight_elemsize || weights.w != m_tile * k_tile || weights.h != P ||
      weights.d != blocks_k || weights.c != blocks_m) {
    vexa_log(kLogError, "int8 winograd %s: blobs or weights do not fit together", kind);
    return -1;
  }
  if (m == 2 && K > sse2::kMaxInt8F23Channels) {
    vexa_log(kLogError, "int8 winograd %s: %d input channels are too many for exact sums", kind, K);
    return -1;
  }

  Mat b_tiles;
  b_tiles.create(n_tile * k_tile, P, blocks_k, blocks_n, 2u, opt.temp_alloc);
  if (b_tiles.empty())
    return -100;
  auto packed_view = [&](int jb, int kb) {
    Mat view;
    view.data = static_cast<int16_t*>(b_tiles.data) + b_tiles.cstep * jb +
                static_cast<size_t>(b_tiles.w) * b_tiles.h * kb;
    view.w = b_tiles.w;
    view.h = P;
    view.elemsize = 2u;
    return view;
  };
  {
    // The loops run on this thread: one slice of scratch serves.
    Mat b_scratch;
    b_scratch.create(n_tile * k_tile * P, 2u, opt.temp_alloc);
    if (b_scratch.empty())
      return -100;
    for (int q = 0; q < blocks_n * blocks_k; q++) {
      const int jb = q / blocks_k, kb = q % blocks_k;
      const int j = jb * n_tile, k = kb * k_tile;
      const int len_n = isa_min(N - j, n_tile), len_k = isa_min(K - k, k_tile);
      if constexpr (m == 4)
        transform_input<4, Transform43>(padded, b_scratch, j, len_n, k, len_k);
      else
        transform_input<2, Transform23>(padded, b_scratch, j, len_n, k, len_k);
      Mat view = packed_view(jb, kb);
      pack_tile(b_scratch, view, P, len_n, len_k);
    }
  }
  Mat c_tile;
  c_tile.create(n_tile * m_tile * P, 4u, opt.temp_alloc);
  if (c_tile.empty())
    return -100;
  int32_t* acc = static_cast<int32_t*>(c_tile.data);
  // F(4,3) sums of more channels than sse2::kMaxInt8F43Channels could pass what
  // exact_quotient recovers: they are summed in chunks of that many (even,
  // so that chunks start on a pair), each divided on its own.
  const int chunk = m == 4 && K > sse2::kMaxInt8F43Channels ? sse2::kMaxInt8F43Channels : 0;
  int32_t* sums = static_cast<int32_t*>(int32_sums.data);
  const size_t cstep = int32_sums.cstep;
  for (int ib = 0; ib < blocks_m; ib++) {
    const int i = ib * m_tile;
    const int len_m = isa_min(M - i, m_tile);
    for (int jb = 0; jb < blocks_n; jb++) {
      const int j = jb * n_tile;
      const int len_n = isa_min(N - j, n_tile);
      // Output transform of rows i .. i + len_m - 1, tiles j .. j + len_n - 1:
      // groups of 4 or 8 rows on 4 lanes at a time, the others one row at a
      // time.
      auto store = [&](int ch, int tile, int y, int x, int32_t value, bool accumulate) {
        const int oy = tile / w_tiles * m + y, ox = tile % w_tiles * m + x;
        const size_t pixel = static_cast<size_t>(oy) * outw + ox;
        int32_t& to = out_pack == 4 ? sums[((ch / 4) * cstep + pixel) * 4 + ch % 4]
                                    : sums[ch * cstep + pixel];
        to = accumulate ? to + value : value;
      };
      auto output_stage = [&](bool accumulate) {
        conv_int8::for_row_groups(len_m, [&](int r0, int g) {
          const int32_t* block = acc + static_cast<size_t>(r0) * P * len_n;
          const int ch0 = i + r0;
          for (int t = 0; t < len_n; t++) {
            const int tile = j + t;
            const int rows = isa_min(m, outh - tile / w_tiles * m);
            const int columns = isa_min(m, outw - tile % w_tiles * m);
            for (int h = 0; h < g / 4; h++) {
              const int lane0 = i + r0 + 4 * h;  // the first of 4 channels
              __m128i mv[P];
              for (int b = 0; b < P; b++)
                mv[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                    block + (static_cast<size_t>(b) * len_n + t) * g + 4 * h));
              __m128i out[m][m];
              output_transform<m, VectorOps32>(mv, out);
              for (int y = 0; y < rows; y++) {
                for (int x = 0; x < columns; x++) {
                  const __m128i q = exact_quotient<m>(out[y][x]);
                  if (out_pack == 4) {
                    const int oy = tile / w_tiles * m + y, ox = tile % w_tiles * m + x;
                    const size_t pixel = static_cast<size_t>(oy) * outw + ox;
                    __m128i* to =
                        reinterpret_cast<__m128i*>(sums + ((lane0 / 4) * cstep + pixel) * 4);
                    _mm_storeu_si128(to, accumulate ? _mm_add_epi32(_mm_loadu_si128(to), q) : q);
                  } else {
                    int32_t lanes[4];
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), q);
                    for (int l = 0; l < 4; l++)
                      store(lane0 + l, tile, y, x, lanes[l], accumulate);
                  }
                }
              }
            }
            if (g >= 4)
              continue;
            for (int r = 0; r < g; r++) {
              uint32_t mv[P];
              for (int b = 0; b < P; b++)
                mv[b] = static_cast<uint32_t>(block[(static_cast<size_t>(b) * len_n + t) * g + r]);
              uint32_t out[m][m];
              output_transform<m, ScalarOps32>(mv, out);
              for (int y = 0; y < rows; y++)
                for (int x = 0; x < columns; x++)
                  store(ch0 + r, tile, y, x, exact_quotient<m>(out[y][x]), accumulate);
            }
          }
        });
      };
      auto a_view = [&](int kb) {
        Mat view;
        view.data = static_cast<unsigned char*>(weights.data) +
                    (weights.cstep * ib + static_cast<size_t>(weights.w) * weights.h * kb) *
                        weights.elemsize;
        view.w = weights.w;
        view.h = P;
        view.elemsize = weights.elemsize;
        return view;
      };
      if (chunk == 0) {
        for (int kb = 0; kb < blocks_k; kb++) {
          const int k = kb * k_tile;
          const int len_k = isa_max(isa_min(K - k, k_tile), 0);
          gemm_tile_range(a_view(kb), packed_view(jb, kb), acc, P, len_m, len_n, len_k, 0, len_k,
                          k == 0, kb == blocks_k - 1);
        }
        output_stage(false);
        continue;
      }
      // Chunks of channels whose sums stay exact, each transformed and
      // divided on its own; the quotients add up to the sums.
      bool accumulate = false;
      for (int kb = 0; kb < blocks_k; kb++) {
        const int len_k = isa_min(K - kb * k_tile, k_tile);
        for (int c0 = 0; c0 < len_k; c0 += chunk) {
          gemm_tile_range(a_view(kb), packed_view(jb, kb), acc, P, len_m, len_n, len_k, c0,
                          isa_min(chunk, len_k - c0), true, true);
          output_stage(accumulate);
          accumulate = true;
        }
      }
    }
  }
  return 0;
}

}  // namespace conv_int8_winograd

namespace conv_int8 {

int winograd_forward(const GemmCpuShape& cpu,
                     bool f43,
                     const Mat& padded,
                     Mat& int32_sums,
                     const Mat& weights,
                     int thread_count,
                     const NetOptions& opt) {
  if (f43)
    return conv_int8_winograd::winograd_int8_forward<4>(cpu, padded, int32_sums, weights,
                                                        thread_count, opt);
  return conv_int8_winograd::winograd_int8_forward<2>(cpu, padded, int32_sums, weights,
                                                      thread_count, opt);
}

}  // namespace conv_int8

#define VEXA_INT8_NAME_OF(level) #level
#define VEXA_INT8_NAME(level) VEXA_INT8_NAME_OF(level)
const sse2::ConvInt8Family& conv_int8_family() {
  // Each family's drivers read the layouts of its own weight preparation.
#if VEXA_INT8_AVX2
  static const sse2::ConvInt8Family family = {VEXA_INT8_NAME(VEXA_INT8_LEVEL),
                                              &sse2::conv3x3s1_winograd_int8_pack_weights_avx2_for,
                                              &sse2::conv_im2col_gemm_int8_pack_weights_avx2_for,
                                              &sse2::conv_packed_int8_pack_weights_avx2,
                                              &conv_int8::winograd_forward,
                                              &conv_int8::gemm_forward,
                                              &conv_int8::direct_forward};
#else
  static const sse2::ConvInt8Family family = {VEXA_INT8_NAME(VEXA_INT8_LEVEL),
                                              &sse2::conv3x3s1_winograd_int8_pack_weights_for,
                                              &sse2::conv_im2col_gemm_int8_pack_weights_for,
                                              &sse2::conv_packed_int8_pack_weights,
                                              &conv_int8::winograd_forward,
                                              &conv_int8::gemm_forward,
                                              &conv_int8::direct_forward};
#endif
  return family;
}
#undef VEXA_INT8_NAME
#undef VEXA_INT8_NAME_OF

}  // namespace VEXA_INT8_LEVEL
}  // namespace vexa
}  // namespace mirava

#undef VEXA_INT8_LEVEL
#undef VEXA_INT8_XOP
#undef VEXA_INT8_AVX2
