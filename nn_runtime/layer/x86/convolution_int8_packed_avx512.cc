// The packed direct int8 convolution of Convolution_avx512: its kernel
// (internal/convolution_int8_avx512.h; the weight layout:
// convolution_avx512_layouts.cc).
//
// Register blocking: one output block (up to 16 channels) by up to 4
// positions. A record's pair units (two int8 weights of one output channel
// and two neighbouring input channels, widened to int16) are taken 16 at a
// time; each unit meets its input pair (broadcast or permuted from the
// widened input bytes) in one pair multiply-add. For blocks of 16, 8 and 4
// the unit of channel b lies in lane b mod B of every vector, so the lanes of
// the pair groups fold together once after the reduction; blocks of 2 and 1
// sum each channel's pairs in lanes and fold them horizontally.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/x86/internal/convolution_avx512_blocks.h"
#include "nn_runtime/layer/x86/internal/convolution_int8_avx512.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

// The S input bytes of channels q .. q + S - 1 at byte p of the plane of q
// (planes N bytes apart), widened to int16: pairs of channels in the 32-bit
// lanes 0 .. S/2 - 1 (S 1: lane 0 holds the value with a zero high half).
inline __m512i int8_packed_load_input(const int8_t* p, int S, int P_in, size_t N) {
  __m128i bytes;
  if (S == 1)
    return _mm512_set1_epi32(static_cast<uint16_t>(static_cast<int16_t>(*p)));
  if (P_in == 16) {
    bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else if (P_in == 8) {
    const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    bytes = S == 16
                ? _mm_unpacklo_epi64(low, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + N)))
                : low;
  } else {
    alignas(16) int8_t lanes[16] = {};
    for (int j = 0; j < S; j++)
      lanes[j] = p[j * N];
    bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
  }
  return _mm512_zextsi256_si512(_mm256_cvtepi8_epi16(bytes));
}

// Blocks of 16, 8 and 4: vector v of a record covers units 16v .. 16v + 15,
// unit u holding pair u / B of channel u mod B.
template <int B, int G>
inline void int8_packed_step_wide(const int8_t* record,
                                  int S,
                                  const __m512i (&input)[G],
                                  __m512i (&acc)[G]) {
  if (S == 1) {
    // B single weights, sign-extended to 32 bits: (w, sign) · (x, 0) = w·x.
    const __m512i w =
        _mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(static_cast<__mmask16>((1u << B) - 1u), record));
    for (int i = 0; i < G; i++)
      acc[i] = _mm512_add_epi32(acc[i], _mm512_madd_epi16(w, input[i]));
    return;
  }
  const int units = B * S / 2;
  for (int u0 = 0; u0 < units; u0 += 16) {
    __m512i w;
    if (units - u0 >= 16) {
      w = _mm512_cvtepi8_epi16(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(record + 2 * u0)));
    } else {
      const __mmask32 mask = static_cast<__mmask32>((1ull << (2 * (units - u0))) - 1u);
      w = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(mask, record + 2 * u0));
    }
    // Lane l takes input pair (u0 + l) / B.
    const __m512i index = _mm512_srli_epi32(
        _mm512_add_epi32(_mm512_set1_epi32(u0),
                         _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)),
        B == 16  ? 4
        : B == 8 ? 3
                 : 2);
    for (int i = 0; i < G; i++)
      acc[i] =
          _mm512_add_epi32(acc[i], _mm512_madd_epi16(w, _mm512_permutexvar_epi32(index, input[i])));
  }
}

// Blocks of 2 and 1: channel b's pairs in lanes of acc[b].
template <int B, int G>
inline void int8_packed_step_narrow(const int8_t* record,
                                    int S,
                                    const __m512i (&input)[G],
                                    __m512i (&acc)[G][B],
                                    int32_t (&scalar)[G][B],
                                    const int8_t* const (&single)[G]) {
  for (int b = 0; b < B; b++) {
    if (S >= 8) {
      const int8_t* own = record + b * S;
      const __m128i bytes = S == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(own))
                                    : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(own));
      const __m512i w = _mm512_zextsi256_si512(_mm256_cvtepi8_epi16(bytes));
      for (int i = 0; i < G; i++)
        acc[i][b] = _mm512_add_epi32(acc[i][b], _mm512_madd_epi16(w, input[i]));
    } else if (S == 2) {
      const int w0 = B == 2 ? record[b] : record[0];
      const int w1 = B == 2 ? record[b + 2] : record[1];
      for (int i = 0; i < G; i++)
        scalar[i][b] += w0 * single[i][0] + w1 * single[i][1];
    } else {
      for (int i = 0; i < G; i++)
        scalar[i][b] += record[b] * single[i][0];
    }
  }
}

struct Int8PackedFrame {
  const int8_t* data;
  size_t plane;  // bytes between the channel planes of one pixel
  int P_in;
  int w;  // padded input width
  int C;
  int out_w;
  int stride_w, stride_h;
  const int* offsets;  // per kernel point, bytes within a plane
  int kernel_points;
};

// Stores sums of channel o + c (c < count) of position `pos` from
// `values` (count int32 values).
inline void int8_packed_store(Mat& sums, int o, int count, int pos, const int32_t* values) {
  const int P = sums.packing;
  int32_t* base = static_cast<int32_t*>(sums.data);
  if (P == 4) {
    for (int g = 0; g < count / 4; g++) {
      int32_t* to = base + ((o / 4 + g) * sums.cstep + pos) * 4;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * g)));
    }
    return;
  }
  for (int c = 0; c < count; c++)
    base[(o + c) * sums.cstep + pos] = values[c];
}

template <int B, int G>
void int8_packed_group(const Int8PackedFrame& f,
                       const int8_t* weights,
                       Mat& sums,
                       int o,
                       int pos0) {
  const int8_t* origin[G];
  for (int i = 0; i < G; i++) {
    const int y = (pos0 + i) / f.out_w;
    const int x = (pos0 + i) % f.out_w;
    origin[i] =
        f.data +
        (static_cast<size_t>(y) * f.stride_h * f.w + static_cast<size_t>(x) * f.stride_w) * f.P_in;
  }
  const int kp = f.kernel_points;
  const int8_t* cursor = weights;
  constexpr bool kWide = B >= 4;
  __m512i acc_wide[G];
  __m512i acc_narrow[G][B > 2 ? 1 : B];
  int32_t scalar[G][B > 2 ? 1 : B] = {};
  for (int i = 0; i < G; i++) {
    acc_wide[i] = _mm512_setzero_si512();
    for (int b = 0; b < (B > 2 ? 1 : B); b++)
      acc_narrow[i][b] = _mm512_setzero_si512();
  }
  for (int q = 0; q < f.C;) {
    const int S = avx512_next_step(q, f.C);
    const size_t plane_offset = static_cast<size_t>(q / f.P_in) * f.plane;
    for (int k = 0; k < kp; k++) {
      __m512i input[G];
      const int8_t* at[G];
      for (int i = 0; i < G; i++) {
        at[i] = origin[i] + plane_offset + f.offsets[k];
        input[i] = int8_packed_load_input(at[i], S, f.P_in, f.plane);
      }
      if constexpr (kWide) {
        int8_packed_step_wide<B, G>(cursor, S, input, acc_wide);
      } else {
        // Steps of 2 and 1 only occur at packing 1: their bytes are planes
        // apart.
        int8_t pairs[G][2] = {};
        const int8_t* single[G];
        for (int i = 0; i < G; i++) {
          if (S <= 2) {
            pairs[i][0] = at[i][0];
            pairs[i][1] = S == 2 ? at[i][f.plane] : 0;
          }
          single[i] = pairs[i];
        }
        int8_packed_step_narrow<B, G>(cursor, S, input, acc_narrow, scalar, single);
      }
      cursor += B * S;
    }
    q += S;
  }
  for (int i = 0; i < G; i++) {
    alignas(64) int32_t values[16];
    if constexpr (kWide) {
      __m512i v = acc_wide[i];
      if (B <= 8)
        v = _mm512_add_epi32(v, _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
      if (B == 4)
        v = _mm512_add_epi32(v, _mm512_shuffle_i64x2(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
      _mm512_store_si512(values, v);
    } else {
      for (int b = 0; b < B; b++)
        values[b] = _mm512_reduce_add_epi32(acc_narrow[i][b]) + scalar[i][b];
    }
    int8_packed_store(sums, o, B, pos0 + i, values);
  }
}

template <int B>
void int8_packed_block(const Int8PackedFrame& f, const int8_t* weights, Mat& sums, int o) {
  const int positions = sums.w * sums.h;
  int pos = 0;
  for (; pos + 4 <= positions; pos += 4)
    int8_packed_group<B, 4>(f, weights, sums, o, pos);
  if (pos + 2 <= positions) {
    int8_packed_group<B, 2>(f, weights, sums, o, pos);
    pos += 2;
  }
  if (pos < positions)
    int8_packed_group<B, 1>(f, weights, sums, o, pos);
}

}  // namespace

void conv_int8_packed_avx512(const Mat& input,
                             Mat& sums,
                             const Mat& weight_packed,
                             int kernel_w,
                             int kernel_h,
                             int dilation_w,
                             int dilation_h,
                             int stride_w,
                             int stride_h) {
  Int8PackedFrame f;
  f.data = static_cast<const int8_t*>(input.data);
  f.P_in = input.packing;
  f.plane = input.cstep * static_cast<size_t>(input.packing);
  f.w = input.w;
  f.C = input.c * input.packing;
  f.out_w = sums.w;
  f.stride_w = stride_w;
  f.stride_h = stride_h;
  const KernelArray<int> offsets(static_cast<size_t>(kernel_w) * kernel_h);
  for (int a = 0; a < kernel_h; a++)
    for (int b = 0; b < kernel_w; b++)
      offsets[a * kernel_w + b] = (a * dilation_h * input.w + b * dilation_w) * f.P_in;
  f.offsets = offsets.data();
  f.kernel_points = kernel_w * kernel_h;
  const int M = sums.c * sums.packing;
  const size_t channel_bytes = weight_packed.cstep * weight_packed.elemsize;
  int j = 0;
  for (int o = 0; o < M; j++) {
    const int B = avx512_next_block(M - o);
    const int8_t* weights = static_cast<const int8_t*>(weight_packed.data) + j * channel_bytes;
    switch (B) {
      case 16:
        int8_packed_block<16>(f, weights, sums, o);
        break;
      case 8:
        int8_packed_block<8>(f, weights, sums, o);
        break;
      case 4:
        int8_packed_block<4>(f, weights, sums, o);
        break;
      case 2:
        int8_packed_block<2>(f, weights, sums, o);
        break;
      default:
        int8_packed_block<1>(f, weights, sums, o);
        break;
    }
    o += B;
  }
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
