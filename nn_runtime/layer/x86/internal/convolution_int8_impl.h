// The int8 convolution drivers and kernels, one source for every family
// that reads the layouts of convolution_int8.h (the tile rules, weight
// layouts and the fixed-shape im2col packers stay in the baseline objects):
// included once by one source file per instruction-set level, which first
// defines
//   VEXA_INT8_LEVEL  the level's namespace (sse2, avx, fma, avx2, xop, or
//                    xop_portable in the test build)
//   VEXA_INT8_OWN    1: the FMA and AVX classes' own 128-bit code (fma, avx)
//   VEXA_INT8_XOP    1: the multiply-adds and the byte widening go through
//                    the XOP operations of internal/xop_ops.h
//   VEXA_INT8_AVX2   1: the AVX2 layouts (convolution_int8.h): row groups
//                    and direct output blocks of 8 first, on 256-bit vectors
// and gets, in its namespace, the family's named drivers and kernels (the
// names below) and conv_int8_family() (convolution_int8.h):
//   AVX2  conv_int8_direct_avx2, conv_int8_gemm_avx2 with
//         conv_int8_gemm_tile_kernel and conv_int8_im2col_pack_b_tile,
//         winograd_int8_f23_forward_avx2 and winograd_int8_f43_forward_avx2
//         with winograd_int8_f23_transform_input_avx2,
//         winograd_int8_f43_transform_input_avx2,
//         winograd_int8_pack_input_tile_avx2 and winograd_int8_tile_gemm_avx2
//   XOP   conv_int8_direct_xop, conv_int8_gemm_xop with
//         conv_int8_gemm_tile_kernel and conv_int8_im2col_pack_b_tile,
//         winograd_int8_f23_forward_xop and winograd_int8_f43_forward_xop with
//         winograd_int8_f43_transform_input_xop and winograd_int8_tile_gemm_xop,
//         and of the FMA class's routines the twins it shares:
//         conv_winograd23_int8_input_tiles_fma and conv_int8_pack_tile_fma
//   own   conv_int8_direct_forward_fma, conv_int8_gemm_forward_fma with
//         conv_int8_gemm_kernel_fma and conv_int8_im2col_tile_fma,
//         conv_winograd23_int8_forward_fma and conv_winograd43_int8_forward_fma
//         with conv_winograd23_int8_input_tiles_fma,
//         conv_winograd43_int8_input_tiles_fma, conv_int8_pack_tile_fma,
//         conv_winograd_int8_tile_gemm_fma,
//         conv_winograd23_int8_output_tiles_fma and
//         conv_winograd43_int8_output_tiles_fma (the AVX class's objects carry
//         the same names in namespace avx)
// The Winograd tile rule of the XOP and own levels is the baseline's
// conv_int8_choose_tiles_fma, the AVX2 level's winograd_int8_choose_tiles_avx2.
// The baseline level keeps its own names (convolution_int8.h). Levels with
// SSE4.1 (VEX-encoded under -mavx) widen bytes with pmovsxbw and multiply
// 32-bit lanes with pmulld; the baseline keeps SSE2 forms. Every sum wraps
// modulo 2^32 in every level, so all levels agree bit for bit.
//
// Departures from the documented kernels, each for a fault the documented
// form has (stated once more in convolution_int8.h's family block):
// - The AVX2 direct kernel and input transforms read the 8 channel planes of
//   an unpacked input with 8 byte loads, not a hardware gather: the gather
//   reads 4 bytes at each address, up to 3 past the input's last byte.
// - The stride-2 runs of the im2col packers load 2r bytes to keep r of them
//   only while those bytes lie within the input; the run that ends the input
//   is read byte by byte (its last loaded byte would be past the input).
// - The drivers refuse blobs and weights that do not fit together (-1,
//   logged) and return -100 when their scratch cannot be allocated, where
//   the described drivers check nothing and report nothing.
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
#include "nn_runtime/layer/x86/internal/worker_scratch.h"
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
#ifndef VEXA_INT8_OWN
#define VEXA_INT8_OWN 0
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

// 32-bit lane r of v in every lane.
VEXA_ISA_INLINE __m128i broadcast_lane(__m128i v, int r) {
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

// The sum of the 4 lanes, wrapping.
VEXA_ISA_INLINE uint32_t lane_sum(__m128i v) {
  const __m128i s = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  return static_cast<uint32_t>(
      _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)))));
}

// The 4 × 4 transpose of 32-bit lanes: lane j of v[i] goes to lane i of
// v[j].
VEXA_ISA_INLINE void transpose4(__m128i (&v)[4]) {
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
// The 8 × 8 transpose of 32-bit lanes: lane j of v[i] goes to lane i of
// v[j].
VEXA_ISA_INLINE void transpose8(__m256i (&v)[8]) {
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

}  // namespace conv_int8
}  // namespace VEXA_INT8_LEVEL
}  // namespace vexa
}  // namespace mirava

#include "nn_runtime/layer/x86/internal/convolution_int8_blocks.h"

namespace mirava {
namespace vexa {
namespace VEXA_INT8_LEVEL {
namespace conv_int8 {

// The widest row group of this level's layouts (convolution_int8.h).
constexpr int kWidestRows = VEXA_INT8_AVX2 ? 8 : 4;

// Calls block(start, size) for the row groups of `count` rows: groups of
// kWidestRows while they fit, then at most one each of 4, 2, 1.
template <typename Block>
VEXA_ISA_INLINE void for_row_groups(int count, Block block) {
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
VEXA_ISA_INLINE void for_column_groups(int count, Block block) {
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
VEXA_ISA_INLINE void dispatch_block(int rows, int columns, F& f) {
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

VEXA_ISA_INLINE int ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

// The channels of a per-worker scratch for a driver's thread count: one per
// thread, a count of 0 read as the tile rules read it (the default count).
VEXA_ISA_INLINE int worker_channels(int thread_count) {
  return thread_count > 0 ? thread_count
                          : isa_max(sse2::conv_int8_cpu_shape().default_thread_count, 1);
}

// ------------------------------------------------------------- im2col

// The byte offsets of k values k .. k + len_k - 1 from an output pixel's
// input position (channel 0, row oy · stride_h, column ox · stride_w) in a
// padded input of packing e (1 or 8) and width W, into `offsets`. The K
// order (convolution_int8.h): e 8, ((channel / 8) · area + t) · 8 + channel
// % 8; e 1, channel · area + t.
inline void reduced_offsets(const Mat& bottom,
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

// The g (8 or 4) columns' 8-byte elements at `column(n)` as the four pair
// blocks of a run of 8 k values: pair q holds each column's bytes 2q, 2q + 1
// (a transpose of 16-bit units), 2g bytes a pair, at dst.
template <int g, typename Column>
VEXA_ISA_INLINE void spread_eight(int8_t* dst, Column column) {
  if constexpr (g == 8) {
    const __m128i c01 = _mm_unpacklo_epi64(column(0), column(1));
    const __m128i c23 = _mm_unpacklo_epi64(column(2), column(3));
    const __m128i c45 = _mm_unpacklo_epi64(column(4), column(5));
    const __m128i c67 = _mm_unpacklo_epi64(column(6), column(7));
    const __m128i t0 = _mm_unpacklo_epi16(c01, c23), t1 = _mm_unpackhi_epi16(c01, c23);
    const __m128i t2 = _mm_unpacklo_epi16(c45, c67), t3 = _mm_unpackhi_epi16(c45, c67);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
    __m128i* rows = reinterpret_cast<__m128i*>(dst);
    _mm_storeu_si128(rows, _mm_unpacklo_epi64(u0, u2));
    _mm_storeu_si128(rows + 1, _mm_unpackhi_epi64(u0, u2));
    _mm_storeu_si128(rows + 2, _mm_unpacklo_epi64(u1, u3));
    _mm_storeu_si128(rows + 3, _mm_unpackhi_epi64(u1, u3));
  } else {
    const __m128i c01 = _mm_unpacklo_epi64(column(0), column(1));
    const __m128i c23 = _mm_unpacklo_epi64(column(2), column(3));
    const __m128i t0 = _mm_unpacklo_epi16(c01, c23), t1 = _mm_unpackhi_epi16(c01, c23);
    __m128i* rows = reinterpret_cast<__m128i*>(dst);
    _mm_storeu_si128(rows, _mm_unpacklo_epi16(t0, t1));
    _mm_storeu_si128(rows + 1, _mm_unpackhi_epi16(t0, t1));
  }
}

// g (8, 4, 2 or 1) input bytes spaced `stride` apart from p, in the low
// bytes of a vector. A stride-2 run is read as every second byte of 2g
// loaded bytes while they all lie before `end`.
template <int g>
VEXA_ISA_INLINE __m128i load_run(const int8_t* p, int stride, const int8_t* end) {
  if constexpr (g >= 4) {
    if (stride == 1) {
      if constexpr (g == 8)
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      int32_t v;
      std::memcpy(&v, p, sizeof(v));
      return _mm_cvtsi32_si128(v);
    }
    if (stride == 2 && p + 2 * g <= end) {
      __m128i v;
      if constexpr (g == 8) {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      } else {
        v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      }
      return _mm_packus_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), _mm_setzero_si128());
    }
  }
  int8_t bytes[16] = {};
  for (int n = 0; n < g; n++)
    bytes[n] = p[static_cast<ptrdiff_t>(n) * stride];
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// g bytes of a vector to dst.
template <int g>
VEXA_ISA_INLINE void store_bytes(int8_t* dst, __m128i v) {
  if constexpr (g == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
  } else if constexpr (g == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), v);
  } else {
    int8_t bytes[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), v);
    std::memcpy(dst, bytes, g);
  }
}

// One column group of g columns (pixels j0 .. j0 + g - 1 of an output outw
// wide) of a B tile, at dst: the general gather.
template <int g>
void im2col_group(const Mat& bottom,
                  int8_t* dst,
                  int j0,
                  int len_k,
                  const int64_t* offsets,
                  int stride_w,
                  int stride_h,
                  int outw) {
  const int8_t* src = static_cast<const int8_t*>(bottom.data);
  const int8_t* end = src + bottom.cstep * bottom.c * bottom.elemsize;
  const int e = bottom.packing;
  const int64_t W = bottom.w;
  // On one output row the columns' inputs are stride_w elements apart.
  const bool one_row = (j0 + g - 1) / outw == j0 / outw;
  int64_t base[8];
  for (int n = 0; n < g; n++) {
    const int pixel = j0 + n;
    base[n] = (static_cast<int64_t>(pixel / outw) * stride_h * W +
               static_cast<int64_t>(pixel % outw) * stride_w) *
              e;
  }
  if (e == 8) {
    // Runs of 8 k values, one (channel group, kernel position) each.
    for (int kk = 0; kk < len_k; kk += 8) {
      const int8_t* from = src + offsets[kk];
      int8_t* run = dst + static_cast<size_t>(kk) * g;
      if constexpr (g >= 4) {
        spread_eight<g>(run, [&](int n) {
          return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + base[n]));
        });
      } else {
        for (int n = 0; n < g; n++)
          for (int q = 0; q < 4; q++)
            std::memcpy(run + 2 * (q * g + n), from + base[n] + 2 * q, 2);
      }
    }
    return;
  }
  const int pairs = len_k / 2;
  if (one_row) {
    const int8_t* row = src + base[0];
    for (int p = 0; p < pairs; p++) {
      const __m128i v0 = load_run<g>(row + offsets[2 * p], stride_w, end);
      const __m128i v1 = load_run<g>(row + offsets[2 * p + 1], stride_w, end);
      store_bytes<2 * g>(dst + static_cast<size_t>(p) * 2 * g, _mm_unpacklo_epi8(v0, v1));
    }
    if (len_k % 2 != 0)
      store_bytes<g>(dst + static_cast<size_t>(pairs) * 2 * g,
                     load_run<g>(row + offsets[len_k - 1], stride_w, end));
    return;
  }
  // Across a row end: each column from its own position.
  for (int p = 0; p < pairs; p++) {
    const int64_t o0 = offsets[2 * p], o1 = offsets[2 * p + 1];
    int8_t* pair = dst + static_cast<size_t>(p) * 2 * g;
    for (int n = 0; n < g; n++) {
      pair[2 * n] = src[base[n] + o0];
      pair[2 * n + 1] = src[base[n] + o1];
    }
  }
  if (len_k % 2 != 0) {
    const int64_t o = offsets[len_k - 1];
    for (int n = 0; n < g; n++)
      dst[static_cast<size_t>(pairs) * 2 * g + n] = src[base[n] + o];
  }
}

// The general gather of one B tile (any kernel, dilation and stride; with
// packing 8, k and len_k multiples of 8). KW, KH, DW, DH, SW, SH: the
// geometry where it is fixed (the fixed-shape packers), 0 for the runtime's.
template <int KW, int KH, int DW, int DH, int SW, int SH>
void im2col_tile(const Mat& bottom,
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
                 int stride_h) {
  if constexpr (KW > 0) {
    kernel_w = KW, kernel_h = KH, dilation_w = DW, dilation_h = DH, stride_w = SW, stride_h = SH;
  }
  if (len_n < 1 || len_k < 1)
    return;
  const int outw = (bottom.w - ((kernel_w - 1) * dilation_w + 1)) / stride_w + 1;
  // The K offsets a run of k values at a time, on the stack; a run is a
  // multiple of 8 values, so its pairs and its runs of 8 are the tile's.
  constexpr int kRun = 256;
  int64_t offsets[kRun];
  for (int k0 = 0; k0 < len_k; k0 += kRun) {
    const int run = len_k - k0 < kRun ? len_k - k0 : kRun;
    reduced_offsets(bottom, k + k0, run, kernel_w, kernel_h, dilation_w, dilation_h, offsets);
    for_column_groups(len_n, [&](int c0, int g) {
      int8_t* dst = tile + static_cast<size_t>(c0) * len_k + static_cast<size_t>(k0) * g;
      switch (g) {
        case 8:
          im2col_group<8>(bottom, dst, j + c0, run, offsets, stride_w, stride_h, outw);
          break;
        case 4:
          im2col_group<4>(bottom, dst, j + c0, run, offsets, stride_w, stride_h, outw);
          break;
        case 2:
          im2col_group<2>(bottom, dst, j + c0, run, offsets, stride_w, stride_h, outw);
          break;
        default:
          im2col_group<1>(bottom, dst, j + c0, run, offsets, stride_w, stride_h, outw);
          break;
      }
    });
  }
}

// The 1 × 1 stride-1 tile: output pixel n is input pixel n and k the input
// channel (in runs of 8 with packing 8), so every column group reads the
// input in place.
inline void im2col_k1s1(const Mat& bottom, int8_t* tile, int j, int len_n, int k, int len_k) {
  const int8_t* src = static_cast<const int8_t*>(bottom.data);
  const int e = bottom.packing;
  const size_t cstep_bytes = bottom.cstep * bottom.elemsize;
  for_column_groups(len_n, [&](int c0, int g) {
    int8_t* dst = tile + static_cast<size_t>(c0) * len_k;
    const size_t pixel = static_cast<size_t>(j) + c0;
    if (e == 8) {
      for (int kk = 0; kk < len_k; kk += 8) {
        const int8_t* from = src + static_cast<size_t>((k + kk) / 8) * cstep_bytes + pixel * 8;
        int8_t* run = dst + static_cast<size_t>(kk) * g;
#if VEXA_INT8_AVX2
        if (g == 8) {
          // 8 columns' elements are 64 bytes in a row: two loads, each
          // shuffled so that 64-bit unit q holds pair q of its 4 columns,
          // then the units of both loads paired up.
          const __m256i pair_of_two =
              _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                               0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
          const __m256i spread = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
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
          __m256i* out = reinterpret_cast<__m256i*>(run);
          _mm256_storeu_si256(out, _mm256_permute2x128_si256(pairs02, pairs13, 0x20));
          _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(pairs02, pairs13, 0x31));
          continue;
        }
#endif
        auto column = [&](int n) {
          return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + 8 * n));
        };
        if (g == 8) {
          spread_eight<8>(run, column);
        } else if (g == 4) {
          spread_eight<4>(run, column);
        } else {
          for (int n = 0; n < g; n++)
            for (int q = 0; q < 4; q++)
              std::memcpy(run + 2 * (q * g + n), from + 8 * n + 2 * q, 2);
        }
      }
      return;
    }
    // Packing 1: channel k's g bytes beside channel k + 1's, byte by byte.
    const int pairs = len_k / 2;
    const int8_t* from = src + static_cast<size_t>(k) * cstep_bytes + pixel;
    for (int p = 0; p < pairs; p++) {
      const int8_t* c0p = from + static_cast<size_t>(2 * p) * cstep_bytes;
      const int8_t* c1p = c0p + cstep_bytes;
      int8_t* pair = dst + static_cast<size_t>(p) * 2 * g;
      switch (g) {
        case 8:
          store_bytes<16>(
              pair, _mm_unpacklo_epi8(load_run<8>(c0p, 1, nullptr), load_run<8>(c1p, 1, nullptr)));
          break;
        case 4:
          store_bytes<8>(
              pair, _mm_unpacklo_epi8(load_run<4>(c0p, 1, nullptr), load_run<4>(c1p, 1, nullptr)));
          break;
        default:
          for (int n = 0; n < g; n++) {
            pair[2 * n] = c0p[n];
            pair[2 * n + 1] = c1p[n];
          }
          break;
      }
    }
    if (len_k % 2 != 0)
      std::memcpy(dst + static_cast<size_t>(pairs) * 2 * g,
                  from + static_cast<size_t>(len_k - 1) * cstep_bytes, g);
  });
}

// One B tile of the member's choice of packer: the 1 × 1 stride-1 copy, the
// six fixed shapes of the baseline objects, else the general gather.
inline void pack_b_tile(const Mat& bottom,
                        Mat& tile,
                        int j,
                        int len_n,
                        int k,
                        int len_k,
                        int kernel_w,
                        int kernel_h,
                        int dilation_w,
                        int dilation_h,
                        int stride_w,
                        int stride_h) {
  const bool one_by_one = kernel_w == 1 && kernel_h == 1;
  const bool dense = dilation_w == 1 && dilation_h == 1;
  const bool s1 = stride_w == 1 && stride_h == 1, s2 = stride_w == 2 && stride_h == 2;
  int8_t* to = static_cast<int8_t*>(tile.data);
  if (one_by_one && dense && s1)
    im2col_k1s1(bottom, to, j, len_n, k, len_k);
  else if (one_by_one && s2)
    sse2::conv_int8_im2col_k1s2(bottom, tile, j, len_n, k, len_k);
  else if (dense && kernel_w == 3 && kernel_h == 3 && s1)
    sse2::conv_int8_im2col_k3s1(bottom, tile, j, len_n, k, len_k);
  else if (dense && kernel_w == 3 && kernel_h == 3 && s2)
    sse2::conv_int8_im2col_k3s2(bottom, tile, j, len_n, k, len_k);
  else if (dense && kernel_w == 5 && kernel_h == 5 && s1)
    sse2::conv_int8_im2col_k5s1(bottom, tile, j, len_n, k, len_k);
  else if (dense && kernel_w == 5 && kernel_h == 5 && s2)
    sse2::conv_int8_im2col_k5s2(bottom, tile, j, len_n, k, len_k);
  else if (dense && kernel_w == 7 && kernel_h == 7 && s2)
    sse2::conv_int8_im2col_k7s2(bottom, tile, j, len_n, k, len_k);
  else
    im2col_tile<0, 0, 0, 0, 0, 0>(bottom, to, j, len_n, k, len_k, kernel_w, kernel_h, dilation_w,
                                  dilation_h, stride_w, stride_h);
}

// ------------------------------------------------------------- gemm

// One (row group, column group) of the im2col gemm over one K tile.
struct GemmBlock {
  const int8_t* a;
  const int8_t* b;
  int len_k;
  bool first, last;
  int32_t* partial;  // the block's R · G sums between K tiles
  int32_t* out;      // (row 0, column 0) in the int32 sums
  ptrdiff_t row_step;
  bool pack4;
  ptrdiff_t pack4_step;  // packing 4: from rows 0-3 to rows 4-7 (the next channel)

  template <int R, int G>
  void run() {
    using B = BlockOf<R, G, false>;
    B block;
    if (first)
      block_zero(block);
    else
      block_load(block, partial);
    block_accumulate<R, G>(block, a, b, len_k);
    if (!last) {
      block_store(block, partial);
      return;
    }
    // Column c's rows together: one element per column with packing 4.
    int32_t columns[R * G];
    block_columns<R, G>(block, columns);
    if constexpr (R >= 4) {
      if (pack4) {
        for (int c = 0; c < G; c++) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * c),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns + c * R)));
          if constexpr (R == 8)
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out + pack4_step + 4 * c),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns + c * R + 4)));
        }
        return;
      }
    }
#if VEXA_INT8_AVX2
    if constexpr (R == 8 && G == 8) {
      __m256i v[8];
      for (int c = 0; c < 8; c++)
        v[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + 8 * c));
      transpose8(v);
      for (int r = 0; r < 8; r++)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * row_step), v[r]);
      return;
    }
#endif
    if constexpr (R == 4 && G % 4 == 0) {
      for (int h = 0; h < G / 4; h++) {
        __m128i v[4];
        for (int c = 0; c < 4; c++)
          v[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns + (4 * h + c) * 4));
        transpose4(v);
        for (int r = 0; r < 4; r++)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * row_step + 4 * h), v[r]);
      }
      return;
    }
    for (int r = 0; r < R; r++)
      for (int c = 0; c < G; c++)
        out[r * row_step + c] = columns[c * R + r];
  }
};

// The product of one A tile (rows i .. i + len_m - 1 of the weights) and one
// B tile (columns j .. j + len_n - 1) over one K tile of len_k values: row
// groups outside, column groups inside, each block's sums from zero (first)
// or from `partial`, and to `partial` or, on the last K tile, to the int32
// sums. partial: the tile's len_m · len_n sums, block after block in this
// order (a row group's blocks from r0 · len_n on).
inline void gemm_tile_product(const int8_t* A,
                              const int8_t* B,
                              int32_t* partial,
                              Mat& int32_sums,
                              int i,
                              int len_m,
                              int j,
                              int len_n,
                              int len_k,
                              bool first,
                              bool last) {
  int32_t* sums = static_cast<int32_t*>(int32_sums.data);
  const size_t cstep = int32_sums.cstep;
  const bool pack4 = int32_sums.packing == 4;
  for_row_groups(len_m, [&](int ii, int R) {
    const int ch = i + ii;
    for_column_groups(len_n, [&](int jj, int G) {
      GemmBlock block;
      block.a = A + static_cast<size_t>(ii) * len_k;
      block.b = B + static_cast<size_t>(jj) * len_k;
      block.len_k = len_k;
      block.first = first;
      block.last = last;
      block.partial = partial
                          ? partial + static_cast<size_t>(ii) * len_n + static_cast<size_t>(jj) * R
                          : nullptr;
      const size_t pixel = static_cast<size_t>(j) + jj;
      block.pack4 = pack4;
      block.pack4_step = static_cast<ptrdiff_t>(cstep) * 4;
      if (pack4) {
        block.out = sums + ((ch / 4) * cstep + pixel) * 4;
        block.row_step = 1;
      } else {
        block.out = sums + ch * cstep + pixel;
        block.row_step = static_cast<ptrdiff_t>(cstep);
      }
      dispatch_block(R, G, block);
    });
  });
}

}  // namespace conv_int8

// The member's named tile kernel and B-tile packer (see the top).
#if VEXA_INT8_AVX2 || VEXA_INT8_XOP
void conv_int8_gemm_tile_kernel(const int8_t* a_tile,
                                const int8_t* b_tile,
                                int32_t* accumulation,
                                Mat& int32_sums,
                                int i,
                                int m_len,
                                int j,
                                int n_len,
                                int k,
                                int k_len,
                                bool last) {
  conv_int8::gemm_tile_product(a_tile, b_tile, accumulation, int32_sums, i, m_len, j, n_len, k_len,
                               k == 0, last);
}

void conv_int8_im2col_pack_b_tile(const Mat& bottom,
                                  Mat& b_tile,
                                  int j,
                                  int n_len,
                                  int k,
                                  int k_len,
                                  int kernel_w,
                                  int kernel_h,
                                  int dilation_w,
                                  int dilation_h,
                                  int stride_w,
                                  int stride_h) {
  conv_int8::pack_b_tile(bottom, b_tile, j, n_len, k, k_len, kernel_w, kernel_h, dilation_w,
                         dilation_h, stride_w, stride_h);
}
#elif VEXA_INT8_OWN
void conv_int8_gemm_kernel_fma(const int8_t* a_tile,
                               const int8_t* b_tile,
                               int32_t* partial,
                               Mat& int32_sums,
                               int i,
                               int bm,
                               int j,
                               int bn,
                               int k,
                               int bk,
                               int K) {
  conv_int8::gemm_tile_product(a_tile, b_tile, partial, int32_sums, i, bm, j, bn, bk, k == 0,
                               k + bk >= K);
}

void conv_int8_im2col_tile_fma(const Mat& bottom,
                               Mat& b_tile,
                               int j,
                               int bn,
                               int k,
                               int bk,
                               int kernel_w,
                               int kernel_h,
                               int dilation_w,
                               int dilation_h,
                               int stride_w,
                               int stride_h,
                               int outw) {
  // The packers take the output width from the padded input's.
  (void)outw;
  conv_int8::pack_b_tile(bottom, b_tile, j, bn, k, bk, kernel_w, kernel_h, dilation_w, dilation_h,
                         stride_w, stride_h);
}
#endif

namespace conv_int8 {

// The im2col gemm driver: the member's tile rule, the whole input packed
// into B tiles, then per M tile, N tile and K tile (in that nesting) the
// member's tile kernel, the sums carried between K tiles in the M tile's
// worker's accumulation tile (made only when K is cut).
inline int gemm_forward(const Mat& padded,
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
  sse2::conv_int8_choose_tiles_avx2(M, N, K, &m_tile, &n_tile, &k_tile, thread_count);
#else
  sse2::conv_int8_choose_tiles_sse2(M, N, K, &m_tile, &n_tile, &k_tile, thread_count);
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
    Mat tile;
    tile.data = static_cast<int8_t*>(b_tiles.data) + b_tiles.cstep * jb +
                static_cast<size_t>(b_tiles.w) * kb;
    tile.w = b_tiles.w;
    tile.h = 1;
    tile.elemsize = 1u;
#if VEXA_INT8_OWN
    conv_int8_im2col_tile_fma(padded, tile, j, len_n, k, len_k, kernel_w, kernel_h, dilation_w,
                              dilation_h, stride_w, stride_h, outw);
#elif VEXA_INT8_AVX2 || VEXA_INT8_XOP
    conv_int8_im2col_pack_b_tile(padded, tile, j, len_n, k, len_k, kernel_w, kernel_h, dilation_w,
                                 dilation_h, stride_w, stride_h);
#else
    pack_b_tile(padded, tile, j, len_n, k, len_k, kernel_w, kernel_h, dilation_w, dilation_h,
                stride_w, stride_h);
#endif
  }

  // Partial sums between K tiles: one accumulation tile per worker.
  Mat c_tiles;
  if (k_tile < K) {
    c_tiles.create(n_tile * m_tile, 1, worker_channels(thread_count), 4u, opt.temp_alloc);
    if (c_tiles.empty())
      return -100;
  }
  for (int ib = 0; ib < blocks_m; ib++) {
    const int i = ib * m_tile;
    const int len_m = isa_min(M - i, m_tile);
    int32_t* partial =
        c_tiles.empty()
            ? nullptr
            : static_cast<int32_t*>(worker_channel(c_tiles, current_thread_index()).data);
    for (int jb = 0; jb < blocks_n; jb++) {
      const int j = jb * n_tile;
      const int len_n = isa_min(N - j, n_tile);
      for (int kb = 0; kb < blocks_k; kb++) {
        const int k = kb * k_tile;
        const int len_k = isa_min(K - k, k_tile);
        const int8_t* A = static_cast<const int8_t*>(weights.data) + weights.cstep * ib +
                          static_cast<size_t>(weights.w) * kb;
        const int8_t* B = static_cast<const int8_t*>(b_tiles.data) + b_tiles.cstep * jb +
                          static_cast<size_t>(b_tiles.w) * kb;
#if VEXA_INT8_OWN
        conv_int8_gemm_kernel_fma(A, B, partial, int32_sums, i, len_m, j, len_n, k, len_k, K);
#elif VEXA_INT8_AVX2 || VEXA_INT8_XOP
        conv_int8_gemm_tile_kernel(A, B, partial, int32_sums, i, len_m, j, len_n, k, len_k,
                                   k + k_tile >= K);
#else
        gemm_tile_product(A, B, partial, int32_sums, i, len_m, j, len_n, len_k, k == 0,
                          k + k_tile >= K);
#endif
      }
    }
  }
  return 0;
}

// ------------------------------------------------------------- packed direct

// The byte of (output lane j, input lane l) in a weight record of an output
// block of a and an input group of b (convolution_int8.h).
inline int packed_weight_index(int a, int b, int j, int l) {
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

// The output blocks of the packed direct layouts: blocks of `widest` (4, or
// 8 in the AVX2 layout) while they fit, then at most one each of 4, 2, 1.
// The count of blocks of the first n channels (n a block's start: the
// block's channel in the weights).
inline int packed_group_count(int n, int widest) {
  const int first = widest == 8 ? n / 8 + (n % 8) / 4 : n / 4;
  return first + (n % 4) / 2 + n % 2;
}

// The width of the block that starts with `left` channels to go.
inline int packed_group_width(int left, int widest) {
  if (left >= widest)
    return widest;
  return left >= 4 ? 4 : (left >= 2 ? 2 : 1);
}

// What one output block of the direct kernel reads and writes.
struct DirectPlan {
  const int8_t* src;
  int64_t in_cstep;  // bytes from one channel plane (packing 1) or group to the next
  int pi;
  int C_in;
  const int64_t* offsets;  // kernel position t's byte offset from the pixel's position
  int area;
  int outw;
  int64_t w;
  int stride_w, stride_h;
  int32_t* sums;
  size_t out_cstep;
  int po;
};

// A pixel's input position (channel 0) in bytes.
VEXA_ISA_INLINE int64_t direct_base(const DirectPlan& d, int pixel) {
  return (static_cast<int64_t>(pixel / d.outw) * d.stride_h * d.w +
          static_cast<int64_t>(pixel % d.outw) * d.stride_w) *
         d.pi;
}

// The 8 input channels q .. q + 7 at `at` (the pixel's position plus the
// kernel offset) as int16 lanes: one 8-byte element with packing 8, else a
// byte from each of the 8 planes.
VEXA_ISA_INLINE __m128i direct_input8(const DirectPlan& d, const int8_t* at) {
  if (d.pi == 8)
    return widen_lo8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
  int8_t bytes[16] = {};
  for (int l = 0; l < 8; l++)
    bytes[l] = at[l * d.in_cstep];
  return widen_lo8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
}

// The (x0, x1) pair of channels q and q + 1 as one 32-bit value.
VEXA_ISA_INLINE int32_t direct_pair(const DirectPlan& d, const int8_t* at) {
  const int8_t two[2] = {at[0], at[d.in_cstep]};
  return pair_of(two);
}

// Lane o of `v` (channel L + o) of pixel `pixel` to the int32 sums, for a
// block of OG channels (packing 8 only for blocks of 8, 4 only for blocks
// of 8 and 4).
template <int OG>
VEXA_ISA_INLINE void direct_store(const DirectPlan& d, int L, int pixel, const int32_t (&v)[OG]) {
  const size_t p = static_cast<size_t>(pixel);
  if constexpr (OG == 8) {
    if (d.po == 8) {
      std::memcpy(d.sums + ((L / 8) * d.out_cstep + p) * 8, v, 8 * sizeof(int32_t));
      return;
    }
  }
  if constexpr (OG >= 4) {
    if (d.po == 4) {
      for (int h = 0; h < OG / 4; h++)
        std::memcpy(d.sums + ((L / 4 + h) * d.out_cstep + p) * 4, v + 4 * h, 4 * sizeof(int32_t));
      return;
    }
  }
  for (int o = 0; o < OG; o++)
    d.sums[(L + o) * d.out_cstep + p] = v[o];
}

// The 32-bit products x · w of 4 int16 lanes, exact.
VEXA_ISA_INLINE __m128i products4(__m128i w, __m128i x) {
#if VEXA_INT8_XOP
  // Weights in the low word of each 32-bit lane, the input in every word.
  return xop_ops::maccd_epi16(_mm_unpacklo_epi16(w, _mm_setzero_si128()), x, _mm_setzero_si128());
#else
  return _mm_unpacklo_epi16(_mm_mullo_epi16(w, x), _mm_mulhi_epi16(w, x));
#endif
}

// A 4-channel block of the 128-bit members over a tile of T pixels: lane o
// of acc[n] is channel L + o of pixel p0 + n. Groups of 8: the 32-byte
// record as four vectors (pair j of the 4 channels), each against the
// pixel's pair j broadcast; pairs: the 8-byte record against the pair
// broadcast; single channels: 32-bit products.
template <int T>
void direct_block4(const DirectPlan& d, const int8_t* wchannel, int L, int p0) {
  int64_t base[T];
  for (int n = 0; n < T; n++)
    base[n] = direct_base(d, p0 + n);
  __m128i acc[T];
  for (int n = 0; n < T; n++)
    acc[n] = _mm_setzero_si128();
  const int8_t* wp = wchannel;
  int q = 0;
  for (; q + 8 <= d.C_in; q += 8) {
    const int8_t* plane = d.src + (d.pi == 8 ? q / 8 : q) * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 32) {
      const __m128i w01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp));
      const __m128i w23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp + 16));
      const __m128i wv[4] = {widen_lo8(w01), widen_hi8(w01), widen_lo8(w23), widen_hi8(w23)};
      for (int n = 0; n < T; n++) {
        const __m128i x = direct_input8(d, plane + base[n] + d.offsets[t]);
        for (int j = 0; j < 4; j++)
          acc[n] = madd_acc(acc[n], wv[j], broadcast_lane(x, j));
      }
    }
  }
  for (; q + 2 <= d.C_in; q += 2) {
    const int8_t* plane = d.src + q * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 8) {
      const __m128i wv = widen_lo8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wp)));
      for (int n = 0; n < T; n++)
        acc[n] =
            madd_acc(acc[n], wv, _mm_set1_epi32(direct_pair(d, plane + base[n] + d.offsets[t])));
    }
  }
  if (q < d.C_in) {
    const int8_t* plane = d.src + q * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 4) {
      int32_t four;
      std::memcpy(&four, wp, sizeof(four));
      const __m128i wv = widen_lo8(_mm_cvtsi32_si128(four));
      for (int n = 0; n < T; n++)
        acc[n] =
            _mm_add_epi32(acc[n], products4(wv, _mm_set1_epi16(plane[base[n] + d.offsets[t]])));
    }
  }
  for (int n = 0; n < T; n++) {
    int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc[n]);
    direct_store<4>(d, L, p0 + n, lanes);
  }
}

// A block of 2 or 1 channels (the 128-bit members, and the AVX2 member's
// 1-channel block) over T pixels: groups of 8 multiply-add the pixel's 8
// inputs against each channel's 8 weights, the lanes added once the groups
// are done; pairs and single channels are scalar.
template <int OG, int T>
void direct_block_narrow(const DirectPlan& d, const int8_t* wchannel, int L, int p0) {
  int64_t base[T];
  for (int n = 0; n < T; n++)
    base[n] = direct_base(d, p0 + n);
  __m128i acc[T][OG];
  for (int n = 0; n < T; n++)
    for (int o = 0; o < OG; o++)
      acc[n][o] = _mm_setzero_si128();
  const int8_t* wp = wchannel;
  int q = 0;
  for (; q + 8 <= d.C_in; q += 8) {
    const int8_t* plane = d.src + (d.pi == 8 ? q / 8 : q) * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 8 * OG) {
      __m128i wv[OG];
      if constexpr (OG == 2) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp));
        wv[0] = widen_lo8(w);
        wv[1] = widen_hi8(w);
      } else {
        wv[0] = widen_lo8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wp)));
      }
      for (int n = 0; n < T; n++) {
        const __m128i x = direct_input8(d, plane + base[n] + d.offsets[t]);
        for (int o = 0; o < OG; o++)
          acc[n][o] = madd_acc(acc[n][o], x, wv[o]);
      }
    }
  }
  uint32_t sum[T][OG];
  for (int n = 0; n < T; n++)
    for (int o = 0; o < OG; o++)
      sum[n][o] = lane_sum(acc[n][o]);
  for (; q + 2 <= d.C_in; q += 2) {
    const int8_t* plane = d.src + q * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 2 * OG) {
      for (int n = 0; n < T; n++) {
        const int8_t* at = plane + base[n] + d.offsets[t];
        const int32_t x0 = at[0], x1 = at[d.in_cstep];
        for (int o = 0; o < OG; o++)
          sum[n][o] += static_cast<uint32_t>(x0 * wp[packed_weight_index(OG, 2, o, 0)] +
                                             x1 * wp[packed_weight_index(OG, 2, o, 1)]);
      }
    }
  }
  if (q < d.C_in) {
    const int8_t* plane = d.src + q * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += OG) {
      for (int n = 0; n < T; n++) {
        const int32_t x = plane[base[n] + d.offsets[t]];
        for (int o = 0; o < OG; o++)
          sum[n][o] += static_cast<uint32_t>(x * wp[o]);
      }
    }
  }
  for (int n = 0; n < T; n++) {
    int32_t v[OG];
    for (int o = 0; o < OG; o++)
      v[o] = static_cast<int32_t>(sum[n][o]);
    direct_store<OG>(d, L, p0 + n, v);
  }
}

#if VEXA_INT8_AVX2
// The AVX2 member's 8-channel block over T pixels (4, 2 or 1). Groups of 8:
// the 64-byte record as four 16-lane vectors V_j (pair j of the 8
// channels), each against pair j of the pixel broadcast; 4 pixels keep one
// accumulator each, 2 pixels two each (pairs 0 and 2, pairs 1 and 3), one
// pixel four (one per pair), added before the store. Pairs: the 16-byte
// record against the pair broadcast; single channels: 16-bit products
// widened to 32 bits.
template <int T>
void direct_block8(const DirectPlan& d, const int8_t* wchannel, int L, int p0) {
  constexpr int kPer = 4 / T;  // accumulators per pixel
  int64_t base[T];
  for (int n = 0; n < T; n++)
    base[n] = direct_base(d, p0 + n);
  __m256i acc[4];
  for (__m256i& v : acc)
    v = _mm256_setzero_si256();
  const int8_t* wp = wchannel;
  int q = 0;
  for (; q + 8 <= d.C_in; q += 8) {
    const int8_t* plane = d.src + (d.pi == 8 ? q / 8 : q) * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 64) {
      __m256i V[4];
      for (int j = 0; j < 4; j++)
        V[j] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp + 16 * j)));
      for (int n = 0; n < T; n++) {
        int16_t xs[8];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(xs),
                         direct_input8(d, plane + base[n] + d.offsets[t]));
        for (int j = 0; j < 4; j++)
          mad(acc[n * kPer + j % kPer], V[j], _mm256_set1_epi32(pair_of(xs + 2 * j)));
      }
    }
  }
  for (; q + 2 <= d.C_in; q += 2) {
    const int8_t* plane = d.src + q * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 16) {
      const __m256i V = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp)));
      for (int n = 0; n < T; n++)
        mad(acc[n * kPer], V, _mm256_set1_epi32(direct_pair(d, plane + base[n] + d.offsets[t])));
    }
  }
  if (q < d.C_in) {
    const int8_t* plane = d.src + q * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 8) {
      const __m128i wv = widen_lo8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wp)));
      for (int n = 0; n < T; n++) {
        const __m128i product = _mm_mullo_epi16(wv, _mm_set1_epi16(plane[base[n] + d.offsets[t]]));
        acc[n * kPer] = _mm256_add_epi32(acc[n * kPer], _mm256_cvtepi16_epi32(product));
      }
    }
  }
  for (int n = 0; n < T; n++) {
    __m256i sum = acc[n * kPer];
    for (int s = 1; s < kPer; s++)
      sum = _mm256_add_epi32(sum, acc[n * kPer + s]);
    int32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), sum);
    direct_store<8>(d, L, p0 + n, lanes);
  }
}

// The AVX2 member's 4-channel block: groups of 8 on 256-bit vectors, U01
// (pairs 0 and 1 of the 4 channels, one pair a half) and U23 against a copy
// of the pixel's inputs whose high half has the pairs of each 64-bit unit
// exchanged, so that one broadcast per half gives pairs 0 and 1 (2 and 3);
// the halves added once the groups are done. Pairs and single channels as
// the 128-bit block's.
template <int T>
void direct_block4_wide(const DirectPlan& d, const int8_t* wchannel, int L, int p0) {
  int64_t base[T];
  for (int n = 0; n < T; n++)
    base[n] = direct_base(d, p0 + n);
  __m256i wide[T];
  for (int n = 0; n < T; n++)
    wide[n] = _mm256_setzero_si256();
  const int8_t* wp = wchannel;
  int q = 0;
  for (; q + 8 <= d.C_in; q += 8) {
    const int8_t* plane = d.src + (d.pi == 8 ? q / 8 : q) * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 32) {
      const __m256i U01 =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp)));
      const __m256i U23 =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp + 16)));
      for (int n = 0; n < T; n++) {
        const __m128i x = direct_input8(d, plane + base[n] + d.offsets[t]);
        const __m256i X = _mm256_inserti128_si256(_mm256_castsi128_si256(x),
                                                  _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)), 1);
        mad(wide[n], U01, _mm256_shuffle_epi32(X, 0x00));
        mad(wide[n], U23, _mm256_shuffle_epi32(X, 0xAA));
      }
    }
  }
  __m128i acc[T];
  for (int n = 0; n < T; n++)
    acc[n] = _mm_add_epi32(_mm256_castsi256_si128(wide[n]), _mm256_extracti128_si256(wide[n], 1));
  for (; q + 2 <= d.C_in; q += 2) {
    const int8_t* plane = d.src + q * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 8) {
      const __m128i wv = widen_lo8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wp)));
      for (int n = 0; n < T; n++)
        acc[n] =
            madd_acc(acc[n], wv, _mm_set1_epi32(direct_pair(d, plane + base[n] + d.offsets[t])));
    }
  }
  if (q < d.C_in) {
    const int8_t* plane = d.src + q * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 4) {
      int32_t four;
      std::memcpy(&four, wp, sizeof(four));
      const __m128i wv = widen_lo8(_mm_cvtsi32_si128(four));
      for (int n = 0; n < T; n++)
        acc[n] =
            _mm_add_epi32(acc[n], products4(wv, _mm_set1_epi16(plane[base[n] + d.offsets[t]])));
    }
  }
  for (int n = 0; n < T; n++) {
    int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc[n]);
    direct_store<4>(d, L, p0 + n, lanes);
  }
}

// The AVX2 member's 2-channel block: groups of 8 with the 16-byte record
// (channel 0's 8 weights, then channel 1's) against the pixel's 8 inputs in
// both halves, lanes 0-3 (4-7) channel 0's (1's) partial sums, folded once
// the groups are done; with 4 pixels, pairs as the four pixels' pairs in one
// vector against each channel's weight pair broadcast; the rest scalar.
template <int T>
void direct_block2_wide(const DirectPlan& d, const int8_t* wchannel, int L, int p0) {
  int64_t base[T];
  for (int n = 0; n < T; n++)
    base[n] = direct_base(d, p0 + n);
  __m256i wide[T];
  for (int n = 0; n < T; n++)
    wide[n] = _mm256_setzero_si256();
  const int8_t* wp = wchannel;
  int q = 0;
  for (; q + 8 <= d.C_in; q += 8) {
    const int8_t* plane = d.src + (d.pi == 8 ? q / 8 : q) * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 16) {
      const __m256i record =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp)));
      for (int n = 0; n < T; n++)
        mad(wide[n], record,
            _mm256_broadcastsi128_si256(direct_input8(d, plane + base[n] + d.offsets[t])));
    }
  }
  uint32_t sum[T][2];
  for (int n = 0; n < T; n++) {
    sum[n][0] = lane_sum(_mm256_castsi256_si128(wide[n]));
    sum[n][1] = lane_sum(_mm256_extracti128_si256(wide[n], 1));
  }
  __m128i pixels4[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  for (; q + 2 <= d.C_in; q += 2) {
    const int8_t* plane = d.src + q * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 4) {
      if constexpr (T == 4) {
        int32_t xp[4];
        for (int n = 0; n < 4; n++)
          xp[n] = direct_pair(d, plane + base[n] + d.offsets[t]);
        const __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xp));
        const int8_t w0[2] = {wp[0], wp[2]}, w1[2] = {wp[1], wp[3]};
        pixels4[0] = madd_acc(pixels4[0], x4, pair_everywhere(w0));
        pixels4[1] = madd_acc(pixels4[1], x4, pair_everywhere(w1));
      } else {
        for (int n = 0; n < T; n++) {
          const int8_t* at = plane + base[n] + d.offsets[t];
          const int32_t x0 = at[0], x1 = at[d.in_cstep];
          sum[n][0] += static_cast<uint32_t>(x0 * wp[0] + x1 * wp[2]);
          sum[n][1] += static_cast<uint32_t>(x0 * wp[1] + x1 * wp[3]);
        }
      }
    }
  }
  if constexpr (T == 4) {
    int32_t lanes[2][4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[0]), pixels4[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[1]), pixels4[1]);
    for (int n = 0; n < 4; n++)
      for (int o = 0; o < 2; o++)
        sum[n][o] += static_cast<uint32_t>(lanes[o][n]);
  }
  if (q < d.C_in) {
    const int8_t* plane = d.src + q * d.in_cstep;
    for (int t = 0; t < d.area; t++, wp += 2) {
      for (int n = 0; n < T; n++) {
        const int32_t x = plane[base[n] + d.offsets[t]];
        sum[n][0] += static_cast<uint32_t>(x * wp[0]);
        sum[n][1] += static_cast<uint32_t>(x * wp[1]);
      }
    }
  }
  for (int n = 0; n < T; n++) {
    const int32_t v[2] = {static_cast<int32_t>(sum[n][0]), static_cast<int32_t>(sum[n][1])};
    direct_store<2>(d, L, p0 + n, v);
  }
}
#endif

// The block of `og` channels over the pixel tile of T pixels at p0.
template <int T>
void direct_tile(const DirectPlan& d, int og, const int8_t* wchannel, int L, int p0) {
#if VEXA_INT8_AVX2
  switch (og) {
    case 8:
      direct_block8<T>(d, wchannel, L, p0);
      return;
    case 4:
      direct_block4_wide<T>(d, wchannel, L, p0);
      return;
    case 2:
      direct_block2_wide<T>(d, wchannel, L, p0);
      return;
    default:
      direct_block_narrow<1, T>(d, wchannel, L, p0);
      return;
  }
#else
  switch (og) {
    case 4:
      direct_block4<T>(d, wchannel, L, p0);
      return;
    case 2:
      direct_block_narrow<2, T>(d, wchannel, L, p0);
      return;
    default:
      direct_block_narrow<1, T>(d, wchannel, L, p0);
      return;
  }
#endif
}

// The packed direct convolution: output blocks (8s on AVX2, then 4, 2, 1)
// over pixel tiles of 4, 2, 1 (row-major over the output, a tile may
// straddle two rows), each tile's sums over the input groups (8s, pairs,
// singles) and kernel positions (`offsets`), the block's weights read from
// the start of its channel for every tile.
inline int direct_forward(const Mat& padded,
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
  const bool out_packing_ok = po == 1 || po == 4 || (VEXA_INT8_AVX2 && po == 8);
  if ((pi != 1 && pi != 8) || !out_packing_ok || padded.elemsize != 1u * pi ||
      int32_sums.elemsize != 4u * po || weights.elemsize != static_cast<size_t>(a) * b ||
      weights.w != area || weights.c != packed_group_count(C_out, kWidestRows) ||
      (padded.w - 1 - (kernel_w - 1) * dilation_w) / stride_w + 1 < outw ||
      (padded.h - 1 - (kernel_h - 1) * dilation_h) / stride_h + 1 < outh) {
    vexa_log(kLogError, "int8 packed convolution: blobs or weights do not fit together");
    return -1;
  }
  const int N = outw * outh;
  if (N < 1)
    return 0;
  const int64_t w = padded.w;
  const KernelArray<int64_t> offsets(static_cast<size_t>(area > 0 ? area : 1));
  for (int y = 0; y < kernel_h; y++)
    for (int x = 0; x < kernel_w; x++)
      offsets[y * kernel_w + x] = (y * dilation_h * w + int64_t{x} * dilation_w) * pi;
  DirectPlan d;
  d.src = static_cast<const int8_t*>(padded.data);
  d.in_cstep = static_cast<int64_t>(padded.cstep) * pi;
  d.pi = pi;
  d.C_in = C_in;
  d.offsets = offsets.data();
  d.area = area;
  d.outw = outw;
  d.w = w;
  d.stride_w = stride_w;
  d.stride_h = stride_h;
  d.sums = static_cast<int32_t*>(int32_sums.data);
  d.out_cstep = int32_sums.cstep;
  d.po = po;

  int L = 0;
  while (L < C_out) {
    const int og = packed_group_width(C_out - L, kWidestRows);
    const int8_t* wchannel = static_cast<const int8_t*>(weights.data) +
                             weights.cstep * weights.elemsize * packed_group_count(L, kWidestRows);
    int p0 = 0;
    for (; p0 + 4 <= N; p0 += 4)
      direct_tile<4>(d, og, wchannel, L, p0);
    for (; p0 + 2 <= N; p0 += 2)
      direct_tile<2>(d, og, wchannel, L, p0);
    for (; p0 < N; p0++)
      direct_tile<1>(d, og, wchannel, L, p0);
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
inline int input_value(const Mat& bottom, int s, int y, int x) {
  if (y >= bottom.h || x >= bottom.w)
    return 0;
  const int e = bottom.packing;
  return static_cast<const int8_t*>(
      bottom.data)[((s / e) * bottom.cstep + static_cast<size_t>(y) * bottom.w + x) * e + s % e];
}

// The input transform of tiles first_tile .. + tile_count - 1 and channels
// first_channel .. + channel_count - 1 into the scratch: channel groups of
// 8 (one 8-lane vector each: an 8-byte element of a packing-8 input, else a
// byte from each of 8 planes), then pairs, then one.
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

inline int16_t* view_row(const Mat& view, int q) {
  return reinterpret_cast<int16_t*>(static_cast<unsigned char*>(view.data) +
                                    static_cast<size_t>(q) * view.w * view.elemsize);
}

// One (row group, tile group) of one position over one K tile; after the
// last K tile the block holds (row r, tile t) at t · R + r, before it the
// block's accumulators as they stand.
struct WinogradBlock {
  const int16_t* a;
  const int16_t* b;
  int k_count;
  bool first, last;
  int32_t* acc;

  template <int R, int G>
  void run() {
    using B = conv_int8::BlockOf<R, G, true>;
    B block;
    if (first)
      conv_int8::block_zero(block);
    else
      conv_int8::block_load(block, acc);
    conv_int8::block_accumulate<R, G>(block, a, b, k_count);
    if (last)
      conv_int8::block_columns<R, G>(block, acc);
    else
      conv_int8::block_store(block, acc);
  }
};

// The tile GEMM of one K tile of k_count channels: row groups outside, then
// the positions, then the tile groups. `first`: the sums start from zero;
// `last`: they are left in the final arrangement.
inline void gemm_tile(const Mat& weights_view,
                      const Mat& packed_view,
                      int32_t* accumulator,
                      int C,
                      int m_count,
                      int n_count,
                      int k_count,
                      bool first,
                      bool last) {
  if (C < 1 || m_count < 1 || n_count < 1)
    return;
  k_count = isa_max(k_count, 0);
  for_row_groups(m_count, [&](int r0, int R) {
    for (int q = 0; q < C; q++) {
      const int16_t* a = view_row(weights_view, q) + static_cast<size_t>(r0) * k_count;
      const int16_t* b = view_row(packed_view, q);
      int32_t* block = accumulator + static_cast<size_t>(r0) * C * n_count +
                       static_cast<size_t>(q) * n_count * R;
      for_column_groups(n_count, [&](int t0, int G) {
        WinogradBlock run;
        run.a = a;
        run.b = b + static_cast<size_t>(t0) * k_count;
        run.k_count = k_count;
        run.first = first;
        run.last = last;
        run.acc = block + static_cast<size_t>(t0) * R;
        dispatch_block(R, G, run);
      });
    }
  });
}

// The scratch of one (N block, K block) into the packed input slice: per
// position, tile blocks of 8, 4, 2, 1, each with the channel pairs of the
// 8-channel groups, then of the pair region, then the single channel.
inline void pack_tile(const Mat& scratch, Mat& packed_view, int C, int n_count, int k_count) {
  if (C < 1 || n_count < 1 || k_count < 1)
    return;
  // Pairs start at even channels, as the scratch's groups of 8 and 2 do, so
  // a pair is one 32-bit unit of its group (copied with memcpy).
  const int16_t* src = static_cast<const int16_t*>(scratch.data);
  const size_t n = static_cast<size_t>(n_count);
  const int eights = k_count / 8 * 8;
  for (int q = 0; q < C; q++) {
    int16_t* row = view_row(packed_view, q);
    for_column_groups(n_count, [&](int t0, int group) {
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

// 32-bit wrapping arithmetic for the output transforms, on one value or
// on 4 (8) lanes of output channels: the components' sums wrapped modulo
// 2^32; the value before the division is exact once it fits in int32.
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

#if VEXA_INT8_AVX2
struct WideOps32 {
  using V = __m256i;
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  static V shl(V a, int n) { return _mm256_slli_epi32(a, n); }
};
#endif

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
// F(4,3) stays exact at full scale up to 229 input channels even though
// 576 S passes int32 from 26 of them on.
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

#if VEXA_INT8_AVX2
template <int m>
__m256i exact_quotient(__m256i value) {
  const __m256i shifted = _mm256_srai_epi32(value, m == 4 ? 6 : 2);
  if constexpr (m == 4) {
    const __m256i product =
        _mm256_mullo_epi32(shifted, _mm256_set1_epi32(static_cast<int>(kInverseOf9)));
    return _mm256_srai_epi32(_mm256_slli_epi32(product, 6), 6);
  }
  return shifted;
}
#endif

// The output transform of rows i .. i + len_m - 1 and tiles j .. j + len_n
// - 1 from the accumulator in its final arrangement (the level's row groups;
// a group of g rows from r0 holds, for position b and tile t, its g sums
// together at r0 · P · len_n + (b · len_n + t) · g): groups of 8 on 8 lanes
// (AVX2), of 4 on 4 lanes, the others one row at a time. Outputs past the
// sums' edge are not stored; packing 4 takes a group of 4 rows as one
// element.
template <int m>
void output_tiles(const int32_t* acc, Mat& int32_sums, int i, int len_m, int j, int len_n) {
  constexpr int P = (m + 2) * (m + 2);
  const int outw = int32_sums.w, outh = int32_sums.h;
  const int out_pack = int32_sums.packing;
  const int w_tiles = (outw + m - 1) / m;
  int32_t* sums = static_cast<int32_t*>(int32_sums.data);
  const size_t cstep = int32_sums.cstep;
  auto pixel_of = [&](int tile, int y, int x) {
    return static_cast<size_t>(tile / w_tiles * m + y) * outw + tile % w_tiles * m + x;
  };
  auto store = [&](int ch, size_t pixel, int32_t value) {
    if (out_pack == 4)
      sums[((ch / 4) * cstep + pixel) * 4 + ch % 4] = value;
    else
      sums[ch * cstep + pixel] = value;
  };
  // Four sums of channels lane0 .. lane0 + 3 at one pixel.
  auto store4 = [&](int lane0, size_t pixel, __m128i q) {
    if (out_pack == 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + ((lane0 / 4) * cstep + pixel) * 4), q);
      return;
    }
    int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), q);
    for (int l = 0; l < 4; l++)
      store(lane0 + l, pixel, lanes[l]);
  };
  for_row_groups(len_m, [&](int r0, int g) {
    const int32_t* block = acc + static_cast<size_t>(r0) * P * len_n;
    const int ch0 = i + r0;
    for (int t = 0; t < len_n; t++) {
      const int tile = j + t;
      const int rows = isa_min(m, outh - tile / w_tiles * m);
      const int columns = isa_min(m, outw - tile % w_tiles * m);
#if VEXA_INT8_AVX2
      if (g == 8) {
        __m256i mv[P];
        for (int b = 0; b < P; b++)
          mv[b] = _mm256_loadu_si256(
              reinterpret_cast<const __m256i*>(block + (static_cast<size_t>(b) * len_n + t) * 8));
        __m256i out[m][m];
        output_transform<m, WideOps32>(mv, out);
        for (int y = 0; y < rows; y++) {
          for (int x = 0; x < columns; x++) {
            const __m256i q = exact_quotient<m>(out[y][x]);
            store4(ch0, pixel_of(tile, y, x), _mm256_castsi256_si128(q));
            store4(ch0 + 4, pixel_of(tile, y, x), _mm256_extracti128_si256(q, 1));
          }
        }
        continue;
      }
#endif
      if (g == 4) {
        __m128i mv[P];
        for (int b = 0; b < P; b++)
          mv[b] = _mm_loadu_si128(
              reinterpret_cast<const __m128i*>(block + (static_cast<size_t>(b) * len_n + t) * 4));
        __m128i out[m][m];
        output_transform<m, VectorOps32>(mv, out);
        for (int y = 0; y < rows; y++)
          for (int x = 0; x < columns; x++)
            store4(ch0, pixel_of(tile, y, x), exact_quotient<m>(out[y][x]));
        continue;
      }
      for (int r = 0; r < g; r++) {
        uint32_t mv[P];
        for (int b = 0; b < P; b++)
          mv[b] = static_cast<uint32_t>(block[(static_cast<size_t>(b) * len_n + t) * g + r]);
        uint32_t out[m][m];
        output_transform<m, ScalarOps32>(mv, out);
        for (int y = 0; y < rows; y++)
          for (int x = 0; x < columns; x++)
            store(ch0 + r, pixel_of(tile, y, x), exact_quotient<m>(out[y][x]));
      }
    }
  });
}

}  // namespace conv_int8_winograd

// The member's named Winograd tile routines (see the top).
#if VEXA_INT8_AVX2
void winograd_int8_f23_transform_input_avx2(const Mat& bottom,
                                            Mat& scratch,
                                            int j,
                                            int n_len,
                                            int k,
                                            int k_len) {
  conv_int8_winograd::transform_input<2, conv_int8_winograd::Transform23>(bottom, scratch, j, n_len,
                                                                          k, k_len);
}

void winograd_int8_f43_transform_input_avx2(const Mat& bottom,
                                            Mat& scratch,
                                            int j,
                                            int n_len,
                                            int k,
                                            int k_len) {
  conv_int8_winograd::transform_input<4, conv_int8_winograd::Transform43>(bottom, scratch, j, n_len,
                                                                          k, k_len);
}

void winograd_int8_pack_input_tile_avx2(const Mat& scratch,
                                        Mat& input_slice,
                                        int P,
                                        int n_len,
                                        int k_len) {
  conv_int8_winograd::pack_tile(scratch, input_slice, P, n_len, k_len);
}

void winograd_int8_tile_gemm_avx2(const Mat& weight_slice,
                                  const Mat& input_slice,
                                  int32_t* accumulation,
                                  int P,
                                  int m_len,
                                  int n_len,
                                  int k,
                                  int k_len,
                                  bool k_end) {
  conv_int8_winograd::gemm_tile(weight_slice, input_slice, accumulation, P, m_len, n_len, k_len,
                                k == 0, k_end);
}
#endif

#if VEXA_INT8_XOP
void winograd_int8_f43_transform_input_xop(const Mat& bottom,
                                           Mat& scratch,
                                           int j,
                                           int n_len,
                                           int k,
                                           int k_len) {
  conv_int8_winograd::transform_input<4, conv_int8_winograd::Transform43>(bottom, scratch, j, n_len,
                                                                          k, k_len);
}

void winograd_int8_tile_gemm_xop(const Mat& weight_slice,
                                 const Mat& input_slice,
                                 int32_t* accumulation,
                                 int P,
                                 int m_len,
                                 int n_len,
                                 int k,
                                 int k_len,
                                 bool k_end) {
  conv_int8_winograd::gemm_tile(weight_slice, input_slice, accumulation, P, m_len, n_len, k_len,
                                k == 0, k_end);
}
#endif

// The FMA class's tile routines, in the FMA and AVX classes' objects; the
// XOP members' F(2,3) input transform and input packer are their twins, the
// same source built into the XOP objects under the same names.
#if VEXA_INT8_OWN || VEXA_INT8_XOP
void conv_winograd23_int8_input_tiles_fma(const Mat& padded,
                                          Mat& buffer,
                                          int j,
                                          int tiles,
                                          int k,
                                          int depth) {
  sse2::conv_int8_probe("conv_winograd23_int8_input_tiles_fma");
  conv_int8_winograd::transform_input<2, conv_int8_winograd::Transform23>(padded, buffer, j, tiles,
                                                                          k, depth);
}

void conv_int8_pack_tile_fma(const Mat& buffer, Mat& b_tile, int B, int tiles, int depth) {
  sse2::conv_int8_probe("conv_int8_pack_tile_fma");
  conv_int8_winograd::pack_tile(buffer, b_tile, B, tiles, depth);
}
#endif

#if VEXA_INT8_OWN
void conv_winograd43_int8_input_tiles_fma(const Mat& padded,
                                          Mat& buffer,
                                          int j,
                                          int tiles,
                                          int k,
                                          int depth) {
  sse2::conv_int8_probe("conv_winograd43_int8_input_tiles_fma");
  conv_int8_winograd::transform_input<4, conv_int8_winograd::Transform43>(padded, buffer, j, tiles,
                                                                          k, depth);
}

void conv_winograd_int8_tile_gemm_fma(const Mat& a_tile,
                                      const Mat& b_tile,
                                      int32_t* product,
                                      int B,
                                      int rows,
                                      int tiles,
                                      int k,
                                      int depth,
                                      bool last) {
  sse2::conv_int8_probe("conv_winograd_int8_tile_gemm_fma");
  conv_int8_winograd::gemm_tile(a_tile, b_tile, product, B, rows, tiles, depth, k == 0, last);
}

void conv_winograd23_int8_output_tiles_fma(const int32_t* product,
                                           Mat& int32_sums,
                                           int i,
                                           int bm,
                                           int j,
                                           int bn) {
  sse2::conv_int8_probe("conv_winograd23_int8_output_tiles_fma");
  conv_int8_winograd::output_tiles<2>(product, int32_sums, i, bm, j, bn);
}

void conv_winograd43_int8_output_tiles_fma(const int32_t* product,
                                           Mat& int32_sums,
                                           int i,
                                           int bm,
                                           int j,
                                           int bn) {
  sse2::conv_int8_probe("conv_winograd43_int8_output_tiles_fma");
  conv_int8_winograd::output_tiles<4>(product, int32_sums, i, bm, j, bn);
}
#endif

namespace conv_int8_winograd {

// The level's named routines, as its driver calls them (the top lists
// them; the baseline's are in convolution_int8.h).
VEXA_ISA_INLINE void
member_choose_tiles(int M, int N, int K, int* m_tile, int* n_tile, int* k_tile, int threads) {
#if VEXA_INT8_AVX2
  sse2::winograd_int8_choose_tiles_avx2(M, N, K, m_tile, n_tile, k_tile, threads);
#elif VEXA_INT8_OWN || VEXA_INT8_XOP
  sse2::conv_int8_choose_tiles_fma(M, N, K, m_tile, n_tile, k_tile, threads);
#else
  sse2::conv_int8_winograd_choose_tiles_sse2(M, N, K, m_tile, n_tile, k_tile, threads);
#endif
}

template <int m>
VEXA_ISA_INLINE void member_transform_input(const Mat& padded,
                                            Mat& scratch,
                                            int j,
                                            int n_len,
                                            int k,
                                            int k_len) {
#if VEXA_INT8_AVX2
  if constexpr (m == 4)
    winograd_int8_f43_transform_input_avx2(padded, scratch, j, n_len, k, k_len);
  else
    winograd_int8_f23_transform_input_avx2(padded, scratch, j, n_len, k, k_len);
#elif VEXA_INT8_XOP
  if constexpr (m == 4)
    winograd_int8_f43_transform_input_xop(padded, scratch, j, n_len, k, k_len);
  else
    conv_winograd23_int8_input_tiles_fma(padded, scratch, j, n_len, k, k_len);
#elif VEXA_INT8_OWN
  if constexpr (m == 4)
    conv_winograd43_int8_input_tiles_fma(padded, scratch, j, n_len, k, k_len);
  else
    conv_winograd23_int8_input_tiles_fma(padded, scratch, j, n_len, k, k_len);
#else
  if constexpr (m == 4)
    conv_int8_winograd_f43_input_sse2(padded, scratch, j, n_len, k, k_len);
  else
    conv_int8_winograd_f23_input_sse2(padded, scratch, j, n_len, k, k_len);
#endif
}

VEXA_ISA_INLINE void member_pack_tile(const Mat& scratch,
                                      Mat& input_slice,
                                      int P,
                                      int n_len,
                                      int k_len) {
#if VEXA_INT8_AVX2
  winograd_int8_pack_input_tile_avx2(scratch, input_slice, P, n_len, k_len);
#elif VEXA_INT8_OWN || VEXA_INT8_XOP
  conv_int8_pack_tile_fma(scratch, input_slice, P, n_len, k_len);
#else
  conv_int8_pack_tile_sse2(scratch, input_slice, P, n_len, k_len);
#endif
}

VEXA_ISA_INLINE void member_tile_gemm(const Mat& weight_slice,
                                      const Mat& input_slice,
                                      int32_t* accumulation,
                                      int P,
                                      int m_len,
                                      int n_len,
                                      int k,
                                      int k_len,
                                      bool k_end) {
#if VEXA_INT8_AVX2
  winograd_int8_tile_gemm_avx2(weight_slice, input_slice, accumulation, P, m_len, n_len, k, k_len,
                               k_end);
#elif VEXA_INT8_XOP
  winograd_int8_tile_gemm_xop(weight_slice, input_slice, accumulation, P, m_len, n_len, k, k_len,
                              k_end);
#elif VEXA_INT8_OWN
  conv_winograd_int8_tile_gemm_fma(weight_slice, input_slice, accumulation, P, m_len, n_len, k,
                                   k_len, k_end);
#else
  conv_int8_gemm_tile_sse2(weight_slice, input_slice, accumulation, P, m_len, n_len, k, k_len,
                           k_end);
#endif
}

template <int m>
VEXA_ISA_INLINE void member_output_tiles(const int32_t* acc,
                                         Mat& int32_sums,
                                         int i,
                                         int len_m,
                                         int j,
                                         int len_n) {
#if VEXA_INT8_OWN
  if constexpr (m == 4)
    conv_winograd43_int8_output_tiles_fma(acc, int32_sums, i, len_m, j, len_n);
  else
    conv_winograd23_int8_output_tiles_fma(acc, int32_sums, i, len_m, j, len_n);
#else
  output_tiles<m>(acc, int32_sums, i, len_m, j, len_n);
#endif
}

// The Winograd driver of every member (F(4,3): m = 4, F(2,3): m = 2): the
// member's tile rule; the whole input transformed and packed into B tiles
// ((N tile, K tile) pairs, N tiles outer); then per M tile and N tile the
// member's tile GEMM over the K tiles into one accumulation tile, and the
// output transform. Scratch: the B tiles (4-D: n_tile · k_tile, P, K tiles,
// N tiles) and the transform scratch (n_tile · k_tile · P: one buffer when
// two or more threads are planned and there are fewer pairs than threads,
// else one channel per thread), elements of 4 bytes for the 128-bit members'
// F(4,3) and 2 otherwise; the accumulation tiles (m_tile · n_tile · P int32,
// one channel per thread). The loops run on this thread and take the channel
// of current_thread_index (always the first).
template <int m>
int winograd_int8_forward(const Mat& padded,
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
  member_choose_tiles(M, N, K, &m_tile, &n_tile, &k_tile, thread_count);
  const int blocks_m = (M + m_tile - 1) / m_tile;
  const int blocks_n = (N + n_tile - 1) / n_tile;
  const int blocks_k = (K + k_tile - 1) / k_tile;
  // The weights and the input-side scratch hold int16 values; the 128-bit
  // layouts of F(4,3) keep them in 4-byte elements (rows twice as long as
  // the values need), the AVX2 layouts and F(2,3) in 2-byte ones.
  constexpr size_t E = m == 4 && !VEXA_INT8_AVX2 ? 4u : 2u;
  if ((pi != 1 && pi != 8) || (out_pack != 1 && out_pack != 4) || padded.elemsize != 1u * pi ||
      int32_sums.elemsize != 4u * out_pack || padded.w != outw + 2 || padded.h != outh + 2 ||
      weights.elemsize != E || weights.w != m_tile * k_tile || weights.h != P ||
      weights.d != blocks_k || weights.c != blocks_m) {
    vexa_log(kLogError, "int8 winograd %s: blobs or weights do not fit together", kind);
    return -1;
  }
  if (m == 2 && K > sse2::kMaxInt8F23Channels) {
    vexa_log(kLogError, "int8 winograd %s: %d input channels are too many for exact sums", kind, K);
    return -1;
  }
  const int planned = conv_int8::worker_channels(thread_count);

  Mat b_tiles;
  b_tiles.create(n_tile * k_tile, P, blocks_k, blocks_n, E, opt.temp_alloc);
  if (b_tiles.empty())
    return -100;
  auto view_of = [](const Mat& parent, int channel, int depth) {
    Mat view;
    view.data = static_cast<unsigned char*>(parent.data) +
                (parent.cstep * channel + static_cast<size_t>(parent.w) * parent.h * depth) *
                    parent.elemsize;
    view.w = parent.w;
    view.h = P;
    view.elemsize = parent.elemsize;
    return view;
  };
  {
    const bool shared = planned >= 2 && blocks_n * blocks_k < planned;
    Mat b_scratch;
    if (shared)
      b_scratch.create(n_tile * k_tile * P, E, opt.temp_alloc);
    else
      b_scratch.create(n_tile * k_tile * P, 1, planned, E, opt.temp_alloc);
    if (b_scratch.empty())
      return -100;
    for (int q = 0; q < blocks_n * blocks_k; q++) {
      const int jb = q / blocks_k, kb = q % blocks_k;
      const int j = jb * n_tile, k = kb * k_tile;
      const int len_n = isa_min(N - j, n_tile), len_k = isa_min(K - k, k_tile);
      // The shared buffer serves every job; otherwise the job's worker's channel.
      Mat job_scratch = shared ? b_scratch : worker_channel(b_scratch, current_thread_index());
      member_transform_input<m>(padded, job_scratch, j, len_n, k, len_k);
      Mat view = view_of(b_tiles, jb, kb);
      member_pack_tile(job_scratch, view, P, len_n, len_k);
    }
  }
  Mat c_tiles;
  c_tiles.create(n_tile * m_tile * P, 1, planned, 4u, opt.temp_alloc);
  if (c_tiles.empty())
    return -100;
  for (int ib = 0; ib < blocks_m; ib++) {
    const int i = ib * m_tile;
    const int len_m = isa_min(M - i, m_tile);
    int32_t* acc = static_cast<int32_t*>(worker_channel(c_tiles, current_thread_index()).data);
    for (int jb = 0; jb < blocks_n; jb++) {
      const int j = jb * n_tile;
      const int len_n = isa_min(N - j, n_tile);
      for (int kb = 0; kb < blocks_k; kb++) {
        const int k = kb * k_tile;
        member_tile_gemm(view_of(weights, ib, kb), view_of(b_tiles, jb, kb), acc, P, len_m, len_n,
                         k, isa_min(K - k, k_tile), k + k_tile >= K);
      }
      member_output_tiles<m>(acc, int32_sums, i, len_m, j, len_n);
    }
  }
  return 0;
}

}  // namespace conv_int8_winograd

// ------------------------------------------------------------- named drivers

// The member's drivers under their names; their tile rules read the
// processor facts of sse2::conv_int8_cpu_shape() (a test's, or this
// processor's).
#if VEXA_INT8_AVX2 || VEXA_INT8_XOP || VEXA_INT8_OWN
#if VEXA_INT8_AVX2
#define VEXA_INT8_DIRECT conv_int8_direct_avx2
#define VEXA_INT8_GEMM conv_int8_gemm_avx2
#define VEXA_INT8_WINOGRAD23 winograd_int8_f23_forward_avx2
#define VEXA_INT8_WINOGRAD43 winograd_int8_f43_forward_avx2
#elif VEXA_INT8_XOP
#define VEXA_INT8_DIRECT conv_int8_direct_xop
#define VEXA_INT8_GEMM conv_int8_gemm_xop
#define VEXA_INT8_WINOGRAD23 winograd_int8_f23_forward_xop
#define VEXA_INT8_WINOGRAD43 winograd_int8_f43_forward_xop
#else
#define VEXA_INT8_DIRECT conv_int8_direct_forward_fma
#define VEXA_INT8_GEMM conv_int8_gemm_forward_fma
#define VEXA_INT8_WINOGRAD23 conv_winograd23_int8_forward_fma
#define VEXA_INT8_WINOGRAD43 conv_winograd43_int8_forward_fma
#endif

int VEXA_INT8_DIRECT(const Mat& padded,
                     Mat& int32_sums,
                     const Mat& weights,
                     int kernel_w,
                     int kernel_h,
                     int dilation_w,
                     int dilation_h,
                     int stride_w,
                     int stride_h,
                     const NetOptions& opt) {
  return conv_int8::direct_forward(padded, int32_sums, weights, kernel_w, kernel_h, dilation_w,
                                   dilation_h, stride_w, stride_h, opt);
}

int VEXA_INT8_GEMM(const Mat& padded,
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
  return conv_int8::gemm_forward(padded, int32_sums, weights, kernel_w, kernel_h, dilation_w,
                                 dilation_h, stride_w, stride_h, thread_count, opt);
}

int VEXA_INT8_WINOGRAD23(const Mat& padded,
                         Mat& int32_sums,
                         const Mat& weights,
                         int thread_count,
                         const NetOptions& opt) {
  return conv_int8_winograd::winograd_int8_forward<2>(padded, int32_sums, weights, thread_count,
                                                      opt);
}

int VEXA_INT8_WINOGRAD43(const Mat& padded,
                         Mat& int32_sums,
                         const Mat& weights,
                         int thread_count,
                         const NetOptions& opt) {
  return conv_int8_winograd::winograd_int8_forward<4>(padded, int32_sums, weights, thread_count,
                                                      opt);
}
#endif

#define VEXA_INT8_NAME_OF(level) #level
#define VEXA_INT8_NAME(level) VEXA_INT8_NAME_OF(level)
const sse2::ConvInt8Family& conv_int8_family() {
  // Each family's drivers read the layouts of its own weight preparation.
#if VEXA_INT8_AVX2
  static const sse2::ConvInt8Family family = {VEXA_INT8_NAME(VEXA_INT8_LEVEL),
                                              &sse2::winograd_int8_f43_prepare_weights_avx2,
                                              &sse2::winograd_int8_f23_prepare_weights_avx2,
                                              &sse2::conv_int8_gemm_pack_weights_avx2,
                                              &sse2::conv_int8_direct_pack_weights_avx2,
                                              &VEXA_INT8_WINOGRAD43,
                                              &VEXA_INT8_WINOGRAD23,
                                              &VEXA_INT8_GEMM,
                                              &VEXA_INT8_DIRECT};
#elif VEXA_INT8_XOP || VEXA_INT8_OWN
  static const sse2::ConvInt8Family family = {VEXA_INT8_NAME(VEXA_INT8_LEVEL),
                                              &sse2::conv_int8_winograd43_weights_128,
                                              &sse2::conv_int8_winograd23_weights_128,
                                              &sse2::conv_int8_gemm_weights_128,
                                              &sse2::conv_int8_direct_weights_128,
                                              &VEXA_INT8_WINOGRAD43,
                                              &VEXA_INT8_WINOGRAD23,
                                              &VEXA_INT8_GEMM,
                                              &VEXA_INT8_DIRECT};
#else
  static const sse2::ConvInt8Family family = {VEXA_INT8_NAME(VEXA_INT8_LEVEL),
                                              &sse2::conv_int8_winograd43_weights_sse2,
                                              &sse2::conv_int8_winograd23_weights_sse2,
                                              &sse2::conv_int8_gemm_weights_128,
                                              &sse2::conv_int8_direct_weights_128,
                                              &sse2::conv3x3s1_winograd43_int8_sse2,
                                              &sse2::conv3x3s1_winograd23_int8_sse2,
                                              &sse2::conv_im2col_gemm_int8_sse2,
                                              &sse2::conv_packed_int8_sse2};
#endif
  return family;
}
#undef VEXA_INT8_NAME
#undef VEXA_INT8_NAME_OF
#undef VEXA_INT8_DIRECT
#undef VEXA_INT8_GEMM
#undef VEXA_INT8_WINOGRAD23
#undef VEXA_INT8_WINOGRAD43

}  // namespace VEXA_INT8_LEVEL
}  // namespace vexa
}  // namespace mirava

#undef VEXA_INT8_LEVEL
#undef VEXA_INT8_XOP
#undef VEXA_INT8_AVX2
#undef VEXA_INT8_OWN
