// The im2col-gemm int8 convolution of Convolution_avx512: the input tile
// packers, the tile kernel and the driver (internal/convolution_int8_avx512.h;
// the weight tiles: convolution_avx512_layouts.cc).
//
// Tile kernel: the output channels of a row block (up to 16) lie in the
// 32-bit lanes of one vector; per reduction pair the block's weight pairs
// are widened to 16 bits once and meet every position's input pair,
// broadcast from the block's input widened once per call, in one pair
// multiply-add per position. Sums of up to 16 positions stay in registers
// through the whole reduction tile.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/internal/convolution_avx512_blocks.h"
#include "nn_runtime/layer/x86/internal/convolution_int8_avx512.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/worker_scratch.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

// ------------------------------------------------------------- input tiles

struct Int8Im2colShape {
  // The general packer fills this by position in a braced list, so the order of these members has
  // to match that list: kernel, dilation, stride, width before height.
  int kw, kh, dw, dh, sw, sh;
};
// Offers the same member names as Int8Im2colShape but as compile-time constants, so
// int8_im2col_pack can be instantiated with the divisions by kernel size and stride folded away.
template <int K, int S>
struct Int8Im2colFixedShape {
  // Only square, undilated kernels with equal strides fit here; other shapes need the run-time
  // struct.
  static constexpr int kw = K, kh = K, dw = 1, dh = 1, sw = S, sh = S;
};

// Lanes (2s, 2s + 1) of P 8-byte elements `e`, slab after slab: a transpose
// of 16-bit units, (position, slab) to (slab, position).
inline void int8_im2col_slabs(const int8_t* e, int P, int8_t* to) {
  // Sixteen elements are 128 bytes, or 64 units spread over two vectors. Unit u of the result
  // belongs to slab u / 16 and position u % 16, and comes from source unit position * 4 + slab.
  // For u = 17 that is 1 * 4 + 1 = 5, the second unit of element 1.
  if (P == 16) {
    const __m512i lo = _mm512_loadu_si512(e);
    const __m512i hi = _mm512_loadu_si512(e + 64);
    // Values 0 to 31 pick from lo and 32 to 63 from hi, as the two-table permute reads bit 5 as
    // the table selector. Position 8 of slab 0 has index 32, the first unit of hi.
    alignas(64) int16_t index[64];
    for (int u = 0; u < 64; u++)
      index[u] = static_cast<int16_t>((u % 16) * 4 + u / 16);
    _mm512_storeu_si512(to, _mm512_permutex2var_epi16(lo, _mm512_load_si512(index), hi));
    // The second half of the index table produces slabs 2 and 3, 32 bytes each.
    _mm512_storeu_si512(to + 64, _mm512_permutex2var_epi16(lo, _mm512_load_si512(index + 32), hi));
    return;
  }
  // Eight elements fit one vector, so a single-table permute does the same transpose with 8
  // positions per slab.
  if (P == 8) {
    alignas(64) int16_t index[32];
    for (int u = 0; u < 32; u++)
      index[u] = static_cast<int16_t>((u % 8) * 4 + u / 8);
    _mm512_storeu_si512(to,
                        _mm512_permutexvar_epi16(_mm512_load_si512(index), _mm512_loadu_si512(e)));
    return;
  }
  // Blocks of 4, 2 and 1 copy each two-byte unit alone and so touch exactly 8 * P bytes on both
  // sides.
  for (int s = 0; s < 4; s++)
    for (int p = 0; p < P; p++)
      std::memcpy(to + s * 2 * P + 2 * p, e + 8 * p + 2 * s, 2);
}

// Two runs of P bytes interleaved byte by byte into 2P bytes.
inline void int8_im2col_interleave(const int8_t* first, const int8_t* second, int P, int8_t* to) {
  // The masked loads read only P bytes of each run. This matters because a run may point straight
  // into the input, where the bytes after it belong to other positions or lie past the plane's
  // end.
  const __mmask16 mask = static_cast<__mmask16>((1u << P) - 1u);
  const __m128i a = _mm_maskz_loadu_epi8(mask, first);
  const __m128i b = _mm_maskz_loadu_epi8(mask, second);
  // Each unpack yields 8 pairs; joining the low and high halves gives a0 b0 a1 b1 and so on in
  // order across all 32 bytes.
  const __m256i pairs = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(a, b)),
                                                _mm_unpackhi_epi8(a, b), 1);
  // For P = 16 the shift count is 32, which a 32-bit operand could not take, hence the 64-bit one.
  // The mask limits the store to the 2 * P bytes that belong to this pair.
  _mm256_mask_storeu_epi8(to, static_cast<__mmask32>((1ull << (2 * P)) - 1u), pairs);
}

// One input tile: positions pos_start .. + pos_count - 1 (blocks of 16, 8,
// 4, 2, 1), reduction indices k_start .. + k_count - 1, pair-interleaved.
template <typename Shape>
void int8_im2col_pack(const Mat& input,
                      int8_t* tile,
                      int pos_start,
                      int pos_count,
                      int k_start,
                      int k_count,
                      const Shape& shape) {
  // Any other packing, or an empty range, returns with the tile left unwritten and no error
  // reported.
  const int P_in = input.packing;
  if ((P_in != 1 && P_in != 8) || pos_count < 1 || k_count < 1)
    return;
  const int w = input.w;
  // Positions are numbered row by row over this output width, with no padding term, so the input
  // must already be padded. For w = 10, kernel 3, dilation 1 and stride 2 it is (10 - 2 - 1) / 2 +
  // 1 = 4, and position 6 is row 1, column 2.
  const int out_w = (w - (shape.kw - 1) * shape.dw - 1) / shape.sw + 1;
  // A reduction index runs over the kernel points first and the channels second. At packing 1,
  // index r is channel r / T, point r % T; at packing 8 the same split applies to groups of 8
  // indices, one per packed channel.
  const int T = shape.kw * shape.kh;
  const int8_t* data = static_cast<const int8_t*>(input.data);
  // The plane step is counted in packed elements, so it is scaled by the packing to give bytes.
  const size_t plane = input.cstep * static_cast<size_t>(P_in);
  int8_t* to = tile;
  for (int p0 = pos_start; p0 < pos_start + pos_count;) {
    const int P = avx512_next_block(pos_start + pos_count - p0);
    // The byte offset of each position's receptive field within a plane.
    size_t offset[16];
    for (int p = 0; p < P; p++) {
      const int y = (p0 + p) / out_w;
      const int x = (p0 + p) % out_w;
      offset[p] =
          (static_cast<size_t>(y) * shape.sh * w + static_cast<size_t>(x) * shape.sw) * P_in;
    }
    // A block inside one output row at horizontal stride 1 has its inputs side by side and can be
    // read in place. With an output width of 10, positions 8 to 11 span rows 0 and 1, so their
    // bytes must be collected one by one.
    const bool one_row = (p0 / out_w) == ((p0 + P - 1) / out_w);
    // The kernel point's byte offset within a plane.
    auto point = [&](int t) {
      const int ky = t / shape.kw;
      const int kx = t % shape.kw;
      return (static_cast<size_t>(ky) * shape.dh * w + static_cast<size_t>(kx) * shape.dw) * P_in;
    };
    if (P_in == 1) {
      // Returns either a pointer into the input or v after filling it, so callers may read only P
      // bytes through the result.
      auto gather = [&](int r, int8_t* v) -> const int8_t* {
        const int8_t* base = data + static_cast<size_t>(r / T) * plane + point(r % T);
        if (one_row && shape.sw == 1)
          return base + offset[0];
        for (int p = 0; p < P; p++)
          v[p] = base[offset[p]];
        return v;
      };
      // Two buffers are needed because both runs of a pair must be intact when they are
      // interleaved.
      int8_t first[16], second[16];
      int q = 0;
      for (; q + 1 < k_count; q += 2) {
        const int8_t* a = gather(k_start + q, first);
        const int8_t* b = gather(k_start + q + 1, second);
        int8_im2col_interleave(a, b, P, to);
        to += 2 * P;
      }
      // An odd count leaves one run without a partner. It is stored as P plain bytes after the
      // pairs, which is where int8_gemm_widen looks for it.
      if (q < k_count) {
        const int8_t* a = gather(k_start + q, first);
        const __mmask16 mask = static_cast<__mmask16>((1u << P) - 1u);
        _mm_mask_storeu_epi8(to, mask, _mm_maskz_loadu_epi8(mask, a));
        to += P;
      }
    } else {
      alignas(64) int8_t elements[16 * 8];
      // Both k_start and k_count must be multiples of 8 at this packing, since a partial group
      // would be lost in the division. With k_start = 8 and k_count = 16 the groups are 1 and 2.
      for (int g = k_start / 8; g < (k_start + k_count) / 8; g++) {
        const int8_t* base = data + static_cast<size_t>(g / T) * plane + point(g % T);
        if (one_row && shape.sw == 1) {
          // Neighbouring positions are 8 bytes apart here, so the input already has the element
          // layout that the transpose expects.
          int8_im2col_slabs(base + offset[0], P, to);
        } else {
          for (int p = 0; p < P; p++)
            std::memcpy(elements + 8 * p, base + offset[p], 8);
          int8_im2col_slabs(elements, P, to);
        }
        // Four slabs of 2 * P bytes equal four pair steps of the unpacked path, so the tile kernel
        // need not know the input's packing.
        to += 8 * P;
      }
    }
    p0 += P;
  }
}

// ------------------------------------------------------------- tile kernel

// One block of R rows (weights `a`) by P positions (widened input `units`:
// per pair, P units of two int16 values; then, for an odd k_count, P units
// of one zero-extended int16).
template <int P>
void int8_gemm_block(const int8_t* a,
                     int R,
                     const int32_t* units,
                     int k_count,
                     int32_t* partial,
                     bool first,
                     bool last,
                     Mat& out,
                     int row,
                     int pos) {
  const __mmask16 rows = static_cast<__mmask16>((1u << R) - 1u);
  // With R = 16 the shift is by 32, so it is done in 64 bits before narrowing to the mask.
  const __mmask32 row_pairs = static_cast<__mmask32>((1ull << (2 * R)) - 1u);
  __m512i acc[P];
  // On the first reduction tile the partial sums are not read, so their memory needs no clearing
  // and may be null. Otherwise position p continues from its R values at partial + p * R.
  for (int p = 0; p < P; p++)
    acc[p] = first ? _mm512_setzero_si512() : _mm512_maskz_loadu_epi32(rows, partial + p * R);
  const int pairs = k_count / 2;
  for (int q = 0; q < pairs; q++) {
    // Pair q of the block holds two bytes for each of the R rows. Below 16 rows the masked load
    // keeps the read inside the tile and leaves the unused lanes zero.
    const __m512i w = _mm512_cvtepi8_epi16(
        R == 16 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + q * 2 * R))
                : _mm256_maskz_loadu_epi8(row_pairs, a + q * 2 * R));
    const int32_t* u = units + q * P;
    // Each lane adds w0 * x0 + w1 * x1 for its own row. Weights (3, -2) against inputs (5, 4) add
    // 15 - 8 = 7. Widening to 16 bits first keeps this exact, as even two products of -128 * -128
    // give 32768, well within a 32-bit lane.
    for (int p = 0; p < P; p++)
      acc[p] = _mm512_add_epi32(acc[p], _mm512_madd_epi16(w, _mm512_set1_epi32(u[p])));
  }
  // The unpaired weights follow the pairs, one byte per row, and are widened to 32 bits so that
  // each again fills a whole lane.
  if (k_count % 2 != 0) {
    // (a, sign of a) · (b, 0) = a · b.
    const __m512i w = _mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(rows, a + pairs * 2 * R));
    const int32_t* u = units + pairs * P;
    for (int p = 0; p < P; p++)
      acc[p] = _mm512_add_epi32(acc[p], _mm512_madd_epi16(w, _mm512_set1_epi32(u[p])));
  }
  // More reduction tiles follow, so the sums go back in the layout they are loaded from. The mask
  // keeps the store off the next block's values, and the output is not touched until the last
  // tile.
  if (!last) {
    for (int p = 0; p < P; p++)
      _mm512_mask_storeu_epi32(partial + p * R, rows, acc[p]);
    return;
  }
  const int P_out = out.packing;
  int32_t* base = static_cast<int32_t*>(out.data);
  // Whole packs can be copied only if the block starts on a pack boundary and fills its packs.
  // Sixteen rows from row 16 at packing 4 become four copies into channels 4 to 7.
  const bool grouped =
      (P_out == 4 || P_out == 8 || P_out == 16) && R % P_out == 0 && row % P_out == 0;
  for (int p = 0; p < P; p++) {
    alignas(64) int32_t v[16];
    _mm512_store_si512(v, acc[p]);
    const size_t n = static_cast<size_t>(pos + p);
    if (grouped) {
      for (int g = 0; g < R / P_out; g++) {
        int32_t* to = base + ((row / P_out + g) * out.cstep + n) * P_out;
        if (P_out == 4)
          std::memcpy(to, v + g * 4, 16);
        else if (P_out == 8)
          std::memcpy(to, v + g * 8, 32);
        else
          std::memcpy(to, v, 64);
      }
    } else {
      // Covers packing 1 and blocks smaller than a pack by placing each row alone. At packing 4,
      // row 5 goes to lane 1 of channel 1.
      for (int r = 0; r < R; r++)
        base[((row + r) / P_out * out.cstep + n) * P_out + (row + r) % P_out] = v[r];
    }
  }
}

// The pair units of a P-position block of an input tile (see
// int8_gemm_block).
void int8_gemm_widen(const int8_t* b, int P, int k_count, int32_t* units) {
  const int pairs = k_count / 2;
  const int8_t* end = b + static_cast<size_t>(pairs) * 2 * P;
  int16_t* to = reinterpret_cast<int16_t*>(units);
  // Stops at the end of the pairs, not of the tile, so a full vector never runs into the odd run.
  // The scalar loop finishes the rest, leaving b at the first unpaired byte.
  for (; b + 32 <= end; b += 32, to += 32)
    _mm512_storeu_si512(
        to, _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b))));
  for (; b < end; b++, to++)
    *to = *b;
  if (k_count % 2 != 0) {
    int32_t* odd = units + static_cast<size_t>(pairs) * P;
    // The cast through uint16_t keeps the upper half zero. An input of -5 becomes 0x0000FFFB;
    // sign-extended, its upper half would be -1 and, multiplied by the -1 sign half of a negative
    // weight, would add 1 to the sum.
    for (int p = 0; p < P; p++)
      odd[p] = static_cast<uint16_t>(static_cast<int16_t>(b[p]));
  }
}

}  // namespace

// ------------------------------------------------------------- packers

void conv_int8_im2col_k1s1_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count) {
  int8_im2col_pack(input, static_cast<int8_t*>(tile.data), pos_start, pos_count, k_start, k_count,
                   Int8Im2colFixedShape<1, 1>());
}
// Dilation has no effect on a 1x1 kernel: its single point has offset 0 and the width formula
// multiplies the dilation by zero.
void conv_int8_im2col_k1s2_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count) {
  int8_im2col_pack(input, static_cast<int8_t*>(tile.data), pos_start, pos_count, k_start, k_count,
                   Int8Im2colFixedShape<1, 2>());
}
void conv_int8_im2col_k3s1_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count) {
  int8_im2col_pack(input, static_cast<int8_t*>(tile.data), pos_start, pos_count, k_start, k_count,
                   Int8Im2colFixedShape<3, 1>());
}
void conv_int8_im2col_k3s2_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count) {
  int8_im2col_pack(input, static_cast<int8_t*>(tile.data), pos_start, pos_count, k_start, k_count,
                   Int8Im2colFixedShape<3, 2>());
}
void conv_int8_im2col_k5s1_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count) {
  int8_im2col_pack(input, static_cast<int8_t*>(tile.data), pos_start, pos_count, k_start, k_count,
                   Int8Im2colFixedShape<5, 1>());
}
void conv_int8_im2col_k5s2_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count) {
  int8_im2col_pack(input, static_cast<int8_t*>(tile.data), pos_start, pos_count, k_start, k_count,
                   Int8Im2colFixedShape<5, 2>());
}
void conv_int8_im2col_k7s2_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count) {
  int8_im2col_pack(input, static_cast<int8_t*>(tile.data), pos_start, pos_count, k_start, k_count,
                   Int8Im2colFixedShape<7, 2>());
}
// Takes the shape at run time and serves whatever the fixed packers do not, such as dilated or
// non-square kernels. The tile layout is the same.
void conv_int8_im2col_general_avx512(const Mat& input,
                                     Mat& tile,
                                     int pos_start,
                                     int pos_count,
                                     int k_start,
                                     int k_count,
                                     int kernel_w,
                                     int kernel_h,
                                     int dilation_w,
                                     int dilation_h,
                                     int stride_w,
                                     int stride_h) {
  int8_im2col_pack(input, static_cast<int8_t*>(tile.data), pos_start, pos_count, k_start, k_count,
                   Int8Im2colShape{kernel_w, kernel_h, dilation_w, dilation_h, stride_w, stride_h});
}

// ------------------------------------------------------------- tile kernel

void conv_int8_gemm_tile_avx512(const int8_t* weight_tile,
                                const int8_t* input_tile,
                                int32_t* partial,
                                int32_t* widened,
                                Mat& output,
                                int row_start,
                                int row_count,
                                int pos_start,
                                int pos_count,
                                int k_start,
                                int k_count,
                                int K,
                                int tile_k) {
  const bool first = k_start == 0;
  // Tests against the full tile size because the final tile may be shorter. With K = 100 and
  // tile_k = 64, the tile at 64 gives 128 >= 100 and is the last.
  const bool last = k_start + tile_k >= K;
  // Positions form the outer loop so that each input block is widened once and then reused by all
  // row blocks.
  for (int jj = 0; jj < pos_count;) {
    const int P = avx512_next_block(pos_count - jj);
    int8_gemm_widen(input_tile + static_cast<size_t>(jj) * k_count, P, k_count, widened);
    for (int ii = 0; ii < row_count;) {
      const int R = avx512_next_block(row_count - ii);
      // Every row before ii occupies k_count bytes whatever its block size, so this offset holds
      // for paired and odd counts alike; the input tile is addressed by the same rule.
      const int8_t* a = weight_tile + static_cast<size_t>(ii) * k_count;
      // The blocks' running offset in block order (row blocks, then
      // position blocks), whatever order they are visited in.
      int32_t* slice =
          partial ? partial + static_cast<size_t>(ii) * pos_count + static_cast<size_t>(R) * jj
                  : nullptr;
      const int row = row_start + ii;
      const int pos = pos_start + jj;
      // Turns the run-time block size into a template argument, which fixes the number of
      // accumulators at compile time.
      switch (P) {
        case 16:
          int8_gemm_block<16>(a, R, widened, k_count, slice, first, last, output, row, pos);
          break;
        case 8:
          int8_gemm_block<8>(a, R, widened, k_count, slice, first, last, output, row, pos);
          break;
        case 4:
          int8_gemm_block<4>(a, R, widened, k_count, slice, first, last, output, row, pos);
          break;
        case 2:
          int8_gemm_block<2>(a, R, widened, k_count, slice, first, last, output, row, pos);
          break;
        default:
          int8_gemm_block<1>(a, R, widened, k_count, slice, first, last, output, row, pos);
          break;
      }
      ii += R;
    }
    jj += P;
  }
}

// ------------------------------------------------------------- driver

int conv_int8_im2col_gemm_avx512(const Mat& input,
                                 Mat& sums,
                                 const Mat& weight_gemm,
                                 int kernel_w,
                                 int kernel_h,
                                 int dilation_w,
                                 int dilation_h,
                                 int stride_w,
                                 int stride_h,
                                 int threads,
                                 const NetOptions& opt) {
  const int M = sums.c * sums.packing;
  const int N = sums.w * sums.h;
  const int K = input.c * input.packing * kernel_w * kernel_h;
  // An empty problem counts as success and leaves sums unwritten.
  if (M < 1 || N < 1 || K < 1)
    return 0;
  int tile_m = 0, tile_n = 0, tile_k = 0;
  conv_choose_tiles_im2col_avx512(M, N, K, &tile_m, &tile_n, &tile_k, threads);
  const int nn_M = avx512_ceil_div(M, tile_m);
  const int nn_N = avx512_ceil_div(N, tile_n);
  const int nn_K = avx512_ceil_div(K, tile_k);

  Mat store;
  // Holds the whole packed input: one channel per position tile, one row per reduction tile, each
  // row sized for a full tile even if an edge tile uses less.
  store.create(tile_n * tile_k, nn_K, nn_N, 1u, opt.temp_alloc);
  if (store.empty())
    return -100;
  auto tile_at = [&](int b, int c) {
    // Elements are single bytes, so the channel step and row width serve directly as byte offsets.
    return static_cast<int8_t*>(store.data) + b * store.cstep + static_cast<size_t>(c) * store.w;
  };
  auto is = [&](int kw, int kh, int sw, int sh) {
    return kernel_w == kw && kernel_h == kh && stride_w == sw && stride_h == sh;
  };
  const bool undilated = dilation_w == 1 && dilation_h == 1;
  using Packer = void (*)(const Mat&, Mat&, int, int, int, int);
  // Stays null when no fixed shape matches, which selects the general packer below.
  Packer packer = nullptr;
  if (is(1, 1, 1, 1) && undilated)
    packer = conv_int8_im2col_k1s1_avx512;
  else if (is(1, 1, 2, 2))
    packer = conv_int8_im2col_k1s2_avx512;
  else if (is(3, 3, 1, 1) && undilated)
    packer = conv_int8_im2col_k3s1_avx512;
  else if (is(3, 3, 2, 2) && undilated)
    packer = conv_int8_im2col_k3s2_avx512;
  else if (is(5, 5, 1, 1) && undilated)
    packer = conv_int8_im2col_k5s1_avx512;
  else if (is(5, 5, 2, 2) && undilated)
    packer = conv_int8_im2col_k5s2_avx512;
  else if (is(7, 7, 2, 2) && undilated)
    packer = conv_int8_im2col_k7s2_avx512;
  // All input tiles are packed before any multiplication, so every output-channel tile reuses
  // them. With nn_K = 3, t = 7 is position tile 2, reduction tile 1.
  for (int t = 0; t < nn_N * nn_K; t++) {
    const int b = t / nn_K;
    const int c = t % nn_K;
    const int j = b * tile_n;
    const int k = c * tile_k;
    // Wraps the tile's place inside store, so the packer writes directly into it.
    Mat tile(tile_n * tile_k, tile_at(b, c), 1u);
    if (packer) {
      packer(input, tile, j, isa_min(N - j, tile_n), k, isa_min(K - k, tile_k));
    } else {
      conv_int8_im2col_general_avx512(input, tile, j, isa_min(N - j, tile_n), k,
                                      isa_min(K - k, tile_k), kernel_w, kernel_h, dilation_w,
                                      dilation_h, stride_w, stride_h);
    }
  }

  // Partial sums across reduction tiles, one slice per thread; an
  // output-channel tile takes the slice of its thread index (ReturnZero:
  // this runtime runs the loop on the calling thread, slice 0).
  Mat partial;
  // With a single reduction tile the kernel's first and last conditions both hold, so no partial
  // sums are needed and the slice pointer stays null.
  if (K > tile_k) {
    const int slices =
        isa_max(threads != 0 ? threads : sse2::conv_int8_cpu_shape().default_thread_count, 1);
    // A slice holds one value per row and position of a full tile. For 24 rows by 12 positions,
    // the block of 8 rows at 16 and 4 positions at 8 starts at 16 * 12 + 8 * 8 = 256 and ends at
    // 288 = 24 * 12.
    partial.create(tile_m * tile_n, 1, slices, 4u, opt.temp_alloc);
    if (partial.empty())
      return -100;
  }
  // The widened input block of one call: at most tile_k / 2 + 1 units per
  // position, 16 positions.
  Mat widened;
  widened.create((tile_k / 2 + 1) * 16, 4u, opt.temp_alloc);
  if (widened.empty())
    return -100;
  for (int a = 0; a < nn_M; a++) {
    const int i = a * tile_m;
    const int row_count = isa_min(M - i, tile_m);
    int32_t* slice = partial.empty()
                         ? nullptr
                         : static_cast<int32_t*>(worker_channel(partial, ReturnZero()).data);
    for (int j = 0; j < N; j += tile_n) {
      // Reduction tiles must run innermost and in ascending order: the one at 0 starts the sums,
      // later ones add to them and the last writes the output. The slice is then free for the next
      // position tile.
      for (int k = 0; k < K; k += tile_k) {
        // The weights must have been packed with the same tile_m and tile_k as chosen above, since
        // the channel and row picked here are tile numbers derived from them.
        const int8_t* weight_tile = static_cast<const int8_t*>(weight_gemm.data) +
                                    a * weight_gemm.cstep * weight_gemm.elemsize +
                                    static_cast<size_t>(k / tile_k) * weight_gemm.w;
        conv_int8_gemm_tile_avx512(weight_tile, tile_at(j / tile_n, k / tile_k), slice,
                                   static_cast<int32_t*>(widened.data), sums, i, row_count, j,
                                   isa_min(N - j, tile_n), k, isa_min(K - k, tile_k), K, tile_k);
      }
    }
  }
  return 0;
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
