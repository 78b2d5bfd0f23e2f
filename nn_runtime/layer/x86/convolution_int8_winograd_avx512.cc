// The int8 Winograd F(4,3) and F(2,3) convolution of Convolution_avx512: the
// input transforms, the tile packing, the batched int16 gemm, the output
// transforms and the drivers (internal/convolution_int8_avx512.h; the kernel
// transform and its tiles: convolution_avx512_layouts.cc).
//
// Batched gemm: the output channels of a block (up to 16) lie in the 32-bit
// lanes of one vector, so that a block's sums of one Winograd tile are
// consecutive in the sum scratch (the order the output transforms read) at
// every reduction tile; each tile's input pair is broadcast from the B tile
// and meets the channels' transformed-kernel pairs in one pair multiply-add.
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

// The input transform T along one direction, on 16 int16 lanes.
inline void winograd_int8_t6(const __m256i (&d)[6], __m256i (&o)[6]) {
  // Both shifts and the multiply by 5 stay within int16 because the largest row sum of absolute
  // coefficients is 10 (4 + 5 + 1, or 1 + 1 + 4 + 4). Two passes over int8 data therefore reach at
  // most 128 · 10 · 10 = 12800.
  const __m256i d1x4 = _mm256_slli_epi16(d[1], 2);
  const __m256i d2x4 = _mm256_slli_epi16(d[2], 2);
  const __m256i d1x2 = _mm256_slli_epi16(d[1], 1);
  const __m256i d3x2 = _mm256_slli_epi16(d[3], 1);
  const __m256i five = _mm256_set1_epi16(5);
  o[0] = _mm256_add_epi16(
      _mm256_sub_epi16(_mm256_slli_epi16(d[0], 2), _mm256_mullo_epi16(d[2], five)), d[4]);
  const __m256i d34 = _mm256_add_epi16(d[3], d[4]);
  const __m256i d4m3 = _mm256_sub_epi16(d[4], d[3]);
  o[1] = _mm256_sub_epi16(d34, _mm256_add_epi16(d1x4, d2x4));
  o[2] = _mm256_add_epi16(d4m3, _mm256_sub_epi16(d1x4, d2x4));
  o[3] = _mm256_add_epi16(_mm256_sub_epi16(d[4], d[2]), _mm256_sub_epi16(d3x2, d1x2));
  o[4] = _mm256_add_epi16(_mm256_sub_epi16(d[4], d[2]), _mm256_sub_epi16(d1x2, d3x2));
  o[5] = _mm256_add_epi16(_mm256_sub_epi16(d1x4, _mm256_mullo_epi16(d[3], five)), d[5]);
}

// The 4-point counterpart: each output joins two inputs, so two passes grow an int8 value to at
// most 128 · 2 · 2 = 512.
inline void winograd_int8_t4(const __m256i (&d)[4], __m256i (&o)[4]) {
  o[0] = _mm256_sub_epi16(d[0], d[2]);
  o[1] = _mm256_add_epi16(d[1], d[2]);
  o[2] = _mm256_sub_epi16(d[2], d[1]);
  o[3] = _mm256_sub_epi16(d[3], d[1]);
}

// The W channels (from channel c, W ≤ 16) of one input pixel as int16 lanes.
inline __m256i winograd_int8_pixel(const int8_t* data,
                                   size_t plane,
                                   int P_in,
                                   int c,
                                   int W,
                                   size_t at) {
  __m128i bytes;
  // c / P_in picks the plane and c % P_in is not used, so c has to be a multiple of P_in;
  // otherwise the lanes would start at the wrong channel.
  const int8_t* p = data + static_cast<size_t>(c / P_in) * plane + at * P_in;
  if (P_in == 16) {
    bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else if (P_in == 8) {
    // With 8 channels per element, 16 lanes span two neighbouring planes: channels c to c + 7 come
    // from p and c + 8 to c + 15 from p + plane. The second plane is read just when W is 16, as it
    // may not exist for a shorter step.
    const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    bytes = W == 16 ? _mm_unpacklo_epi64(
                          low, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + plane)))
                    : low;
  } else {
    // Here lane l comes from plane c + l, which is the layout of packing 1. Lanes from W on stay
    // zero, and no plane past the last requested channel is read.
    alignas(16) int8_t lanes[16] = {};
    for (int l = 0; l < W; l++)
      lanes[l] = p[l * plane];
    bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
  }
  return _mm256_cvtepi8_epi16(bytes);
}

// Fills the scratch by channel step, then position (B of them), then tile, then channel. Each step
// starts at kb · B · tile_count whatever the sizes of the steps before it, which lets the packing
// find a step without a table.
template <int n>
void winograd_int8_input(const Mat& input,
                         int16_t* scratch,
                         int tile_start,
                         int tile_count,
                         int k_start,
                         int k_count) {
  if (tile_count < 1 || k_count < 1)
    return;
  constexpr int s = n - 2;
  const int w = input.w;
  const int h = input.h;
  const int P_in = input.packing;
  // The output is w - 2 wide, so this is ceil((w - 2) / s). For n = 6 and w = 13, the 11 output
  // columns give (13 + 1) / 4 = 3 tiles; for n = 4 and w = 7, the 5 columns give 6 / 2 = 3. It has
  // to equal the driver's tiles_w, or tile t would mean different places in the input and output
  // transforms.
  const int tiles_per_row = n == 6 ? (w + 1) / 4 : (w - 1) / 2;
  const int8_t* data = static_cast<const int8_t*>(input.data);
  const size_t plane = input.cstep * static_cast<size_t>(P_in);
  constexpr int B = n * n;
  for (int kb = 0; kb < k_count;) {
    const int W = avx512_next_step(kb, k_count);
    int16_t* block = scratch + static_cast<size_t>(kb) * B * tile_count;
    for (int jj = 0; jj < tile_count; jj++) {
      const int t = tile_start + jj;
      // Windows are n wide but advance by s = n - 2, so neighbours share two rows or columns. With
      // 3 tiles per row and n = 6, tile 4 starts at y0 = 4, x0 = 4.
      const int y0 = s * (t / tiles_per_row);
      const int x0 = s * (t % tiles_per_row);
      __m256i rows[n][n];
      for (int i = 0; i < n; i++) {
        __m256i d[n];
        for (int j = 0; j < n; j++) {
          // Windows of the last tile row or column can run past the blob; those pixels count as
          // zero, so the caller need not pad the input to whole tiles.
          const int y = y0 + i, x = x0 + j;
          d[j] = y < h && x < w ? winograd_int8_pixel(data, plane, P_in, k_start + kb, W,
                                                      static_cast<size_t>(y) * w + x)
                                : _mm256_setzero_si256();
        }
        // Along x: rows[i][u].
        if constexpr (n == 6)
          winograd_int8_t6(d, rows[i]);
        else
          winograd_int8_t4(d, rows[i]);
      }
      // The second pass runs along y for each horizontal index u, and its result v goes to
      // position n · u + v. The output transform reads the same order, so neither side can swap u
      // and v alone.
      for (int u = 0; u < n; u++) {
        __m256i column[n], out[n];
        for (int i = 0; i < n; i++)
          column[i] = rows[i][u];
        if constexpr (n == 6)
          winograd_int8_t6(column, out);
        else
          winograd_int8_t4(column, out);
        // The store must touch just W values. For a step narrower than 16, a full store for the
        // last tile would overwrite the first tile of the next position, already written when jj
        // was 0, and at the last position it would run beyond the step's block.
        const __mmask16 channels = static_cast<__mmask16>((1u << W) - 1u);
        for (int v = 0; v < n; v++)
          _mm256_mask_storeu_epi16(block + (static_cast<size_t>(n * u + v) * tile_count + jj) * W,
                                   channels, out[v]);
      }
    }
    kb += W;
  }
}

// Reads two adjacent int16 values as one 32-bit unit for the broadcast; memcpy keeps this valid
// for any alignment and under the aliasing rules.
inline int32_t winograd_int8_unit(const int16_t* p) {
  int32_t unit;
  std::memcpy(&unit, p, sizeof(unit));
  return unit;
}

// One region: H channels (A block `a`) by W tiles (B group `g`) of one batch
// row, into `sums` (tile after tile, each tile's H channel sums).
template <int W>
void winograd_int8_region(const int16_t* a,
                          int H,
                          const int16_t* g,
                          int max_kk,
                          int32_t* sums,
                          bool first) {
  // One bit per 32-bit channel lane here, two per channel in row_pairs. The latter needs the
  // 64-bit constant: at H = 16 the shift is by 32, which a 32-bit operand does not allow.
  const __mmask16 rows = static_cast<__mmask16>((1u << H) - 1u);
  const __mmask32 row_pairs = static_cast<__mmask32>((1ull << (2 * H)) - 1u);
  __m512i acc[W];
  // The first reduction tile ignores what the scratch holds, so it needs no clearing; later ones
  // resume from the partial sums stored below.
  for (int t = 0; t < W; t++)
    acc[t] = first ? _mm512_setzero_si512() : _mm512_maskz_loadu_epi32(rows, sums + t * H);
  const int pairs = max_kk / 2;
  for (int q = 0; q < pairs; q++) {
    // A pair step of the A block is H channels times two int16 values. The masked load keeps a
    // narrow block from reading into the next pair's values or past the end of the tile.
    const __m512i u = H == 16 ? _mm512_loadu_si512(a + q * 2 * H)
                              : _mm512_maskz_loadu_epi16(row_pairs, a + q * 2 * H);
    const int16_t* v = g + q * 2 * W;
    // Each 32-bit lane gains u0 · v0 + u1 · v1 for its own channel. The additions wrap modulo
    // 2^32, which the exact division of F(4,3) later tolerates.
    for (int t = 0; t < W; t++)
      acc[t] = _mm512_add_epi32(
          acc[t], _mm512_madd_epi16(u, _mm512_set1_epi32(winograd_int8_unit(v + 2 * t))));
  }
  if (max_kk % 2 != 0) {
    // (u, sign of u) · (v, 0) = u · v.
    const __m512i u = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(rows, a + pairs * 2 * H));
    // The singles follow the pairs, one value per tile. The cast to uint16_t keeps the upper half
    // zero: for u = -3, v = -2 the lane gives (-3)(-2) + (-1)(0) = 6, whereas a sign-extended v
    // would add (-1)(-1) and give 7.
    const int16_t* v = g + pairs * 2 * W;
    for (int t = 0; t < W; t++)
      acc[t] = _mm512_add_epi32(
          acc[t], _mm512_madd_epi16(u, _mm512_set1_epi32(static_cast<uint16_t>(v[t]))));
  }
  // Tiles lie H sums apart, so for H below 16 an unmasked store would spill into the following
  // tile's sums or the next region.
  for (int t = 0; t < W; t++)
    _mm512_mask_storeu_epi32(sums + t * H, rows, acc[t]);
}

// The 6-point and 4-point output transforms (A) on 16 int32 lanes.
inline void winograd_int8_a6(const __m512i (&r)[6], __m512i (&o)[4]) {
  // The outputs weight the difference or sum of points 3 and 4 by 1, 2, 4 and 8. Point 5 is taken
  // 4 times, so the transformed kernel has to carry its last row and column at a quarter of the
  // scale of the others for the result to be one common multiple of the true sum.
  const __m512i d12 = _mm512_sub_epi32(r[1], r[2]);
  const __m512i s12 = _mm512_add_epi32(r[1], r[2]);
  const __m512i d34 = _mm512_sub_epi32(r[3], r[4]);
  const __m512i s34 = _mm512_add_epi32(r[3], r[4]);
  o[0] = _mm512_add_epi32(_mm512_add_epi32(r[0], s12), s34);
  o[1] = _mm512_add_epi32(d12, _mm512_slli_epi32(d34, 1));
  o[2] = _mm512_add_epi32(s12, _mm512_slli_epi32(s34, 2));
  o[3] = _mm512_add_epi32(_mm512_add_epi32(d12, _mm512_slli_epi32(d34, 3)),
                          _mm512_slli_epi32(r[5], 2));
}

inline void winograd_int8_a4(const __m512i (&r)[4], __m512i (&o)[2]) {
  o[0] = _mm512_add_epi32(_mm512_add_epi32(r[0], r[1]), r[2]);
  o[1] = _mm512_add_epi32(_mm512_sub_epi32(r[1], r[2]), r[3]);
}

// Turns finished sums of channels i to i + max_ii - 1 and tiles j to j + max_jj - 1 into output
// pixels: first along v for each u, then along u for each output row, then the division by the
// transform's scale.
template <int n>
void winograd_int8_output(const int32_t* slice, Mat& sums, int i, int max_ii, int j, int max_jj) {
  constexpr int R = n - 2;
  constexpr int B = n * n;
  const int outw = sums.w;
  const int outh = sums.h;
  const int tiles_w = (outw + R - 1) / R;
  const int P = sums.packing;
  int32_t* base = static_cast<int32_t*>(sums.data);
  // F(4,3): Y = 576 S modulo 2^32, so Y >> 6 is 9 S modulo 2^26, and 9's
  // inverse modulo 2^26 gives S modulo 2^26: S itself for |S| < 2^25.
  const __m512i inverse_of_9 = _mm512_set1_epi32(14913081);
  for (int ii = 0; ii < max_ii;) {
    // The blocks must be cut exactly as the gemm cuts its rows, from the same max_ii, because each
    // block's offset and the stride W between tiles depend on that cut.
    const int W = avx512_next_block(max_ii - ii);
    const __mmask16 lanes = static_cast<__mmask16>((1u << W) - 1u);
    const int32_t* block = slice + static_cast<size_t>(ii) * B * max_jj;
    // Whole elements can be copied when the block starts on an element boundary and fills complete
    // elements: with P = 4, W = 8 and first channel 8, lanes 0 to 3 go to plane 2 and lanes 4 to 7
    // to plane 3.
    const bool grouped = (P == 4 || P == 8 || P == 16) && W % P == 0 && (i + ii) % P == 0;
    for (int jj = 0; jj < max_jj; jj++) {
      // q[m][u] from the columns X[.][u].
      __m512i q[R][n];
      for (int u = 0; u < n; u++) {
        __m512i column[n];
        for (int v = 0; v < n; v++)
          column[v] = _mm512_maskz_loadu_epi32(
              lanes, block + static_cast<size_t>(n * u + v) * W * max_jj + jj * W);
        __m512i out[R];
        if constexpr (n == 6)
          winograd_int8_a6(column, out);
        else
          winograd_int8_a4(column, out);
        for (int m = 0; m < R; m++)
          q[m][u] = out[m];
      }
      // The tile number counts over the whole output, not this block. With tiles_w = 3 and R = 4,
      // tile 5 lands at row 4, column 8.
      const int tile = j + jj;
      const int row0 = tile / tiles_w * R;
      const int col0 = tile % tiles_w * R;
      // Rows beyond the output are dropped here and columns in the loop below: an output 11 wide
      // keeps columns 8 to 10 of its third tile and discards the fourth.
      for (int m = 0; m < R && row0 + m < outh; m++) {
        __m512i y[R];
        if constexpr (n == 6)
          winograd_int8_a6(q[m], y);
        else
          winograd_int8_a4(q[m], y);
        for (int c = 0; c < R && col0 + c < outw; c++) {
          __m512i v;
          if constexpr (n == 6) {
            // A wrapped Y still works. For S = 5000000, 576 S = 2880000000 wraps to -1414967296,
            // and the shift by 6 gives -22108864, which is 45000000 - 2^26. Multiplying by the
            // inverse (9 · 14913081 = 2^27 + 1) gives 5000000 modulo 2^26.
            v = _mm512_mullo_epi32(_mm512_srai_epi32(y[c], 6), inverse_of_9);
            // The upper 6 bits of the product are meaningless, so the shift pair drops them and
            // extends the sign from bit 25.
            v = _mm512_srai_epi32(_mm512_slli_epi32(v, 6), 6);
          } else {
            // For F(2,3) Y is 4 S, so the shift divides without remainder; unlike the branch above
            // it needs Y itself to fit in int32, that is |S| below 2^29.
            v = _mm512_srai_epi32(y[c], 2);
          }
          alignas(64) int32_t values[16];
          _mm512_store_si512(values, v);
          const size_t at = static_cast<size_t>(row0 + m) * outw + col0 + c;
          const int first = i + ii;
          if (grouped) {
            // Each group of P channels side by side in one element.
            for (int g = 0; g < W / P; g++) {
              // cstep counts elements, so the plane and pixel offsets are added first and then
              // scaled by the P values of an element.
              int32_t* to = base + ((first / P + g) * sums.cstep + at) * P;
              if (P == 4)
                std::memcpy(to, values + g * 4, 16);
              else if (P == 8)
                std::memcpy(to, values + g * 8, 32);
              else
                std::memcpy(to, values, 64);
            }
          } else {
            // The fallback places each channel by itself: with P = 4, channel 6 goes to plane 1,
            // lane 2. It serves blocks that are narrower than an element or start inside one.
            for (int l = 0; l < W; l++) {
              const int o = first + l;
              base[(o / P * sums.cstep + at) * P + o % P] = values[l];
            }
          }
        }
      }
    }
    ii += W;
  }
}

// The driver of both kinds, on the named tile rule, input transforms and
// output transforms of its kind (n = 6: F(4,3), 4: F(2,3)).
template <int n>
int winograd_int8_forward(const Mat& input,
                          Mat& sums,
                          const Mat& weights,
                          int threads,
                          const NetOptions& opt) {
  constexpr int R = n - 2;
  constexpr int B = n * n;
  // The input-side buffers hold int16 values; F(4,3)'s have 4-byte elements
  // (rows twice as long as the values need), F(2,3)'s 2-byte ones.
  constexpr size_t E = n == 6 ? 4u : 2u;
  const int M = sums.c * sums.packing;
  const int K = input.c * input.packing;
  const int tiles_w = (sums.w + R - 1) / R;
  const int tiles_h = (sums.h + R - 1) / R;
  const int N = tiles_w * tiles_h;
  // Nothing to compute is a success, and sums is left as it was.
  if (M < 1 || K < 1 || N < 1)
    return 0;
  int tile_m = 0, tile_n = 0, tile_k = 0;
  // The weights were cut into tiles beforehand, so these sizes must match the ones used then: tile
  // (i / tile_m, k / tile_k) is looked up further down without a comparison.
  conv_choose_tiles_avx512(M, N, K, &tile_m, &tile_n, &tile_k, threads);
  // The per-thread buffers have a slice for every planned thread (0 plans
  // for the default count, as the tiles do); each loop takes its slice by
  // the thread index, ReturnZero, so the calling thread works in slice 0.
  const int planned =
      isa_max(threads != 0 ? threads : sse2::conv_int8_cpu_shape().default_thread_count, 1);
  // The store holds the entire transformed input, one packed tile for each (tile block, channel
  // block). It is filled once and then read again for every block of output channels, so the input
  // transform is not repeated.
  const int nn_N = avx512_ceil_div(N, tile_n);
  const int nn_K = avx512_ceil_div(K, tile_k);
  Mat store;
  store.create(tile_n * tile_k, B, nn_K, nn_N, E, opt.temp_alloc);
  if (store.empty())
    return -100;
  // Fewer (tile, channel) tiles than threads: one transform scratch for all
  // of them; else one slice per thread.
  const bool one_scratch = planned >= 2 && nn_N * nn_K < planned;
  // The single slice has room for B positions of a full tile_n by tile_k block. With 8 planned
  // threads and 3 · 2 = 6 tiles one such slice is allocated instead of 8.
  Mat scratch;
  if (one_scratch)
    scratch.create(B * tile_n * tile_k, E, opt.temp_alloc);
  else
    scratch.create(B * tile_n * tile_k, 1, planned, E, opt.temp_alloc);
  if (scratch.empty())
    return -100;
  // The channel block runs fastest: with nn_K = 3, t = 7 is tile block 2, channel block 1. The
  // last block in either direction may be shorter than its tile size.
  for (int t = 0; t < nn_N * nn_K; t++) {
    Mat transform = one_scratch ? scratch : worker_channel(scratch, ReturnZero());
    const int ppj = t / nn_K;
    const int ppk = t % nn_K;
    const int j = ppj * tile_n;
    const int k = ppk * tile_k;
    const int max_jj = isa_min(tile_n, N - j);
    const int max_kk = isa_min(tile_k, K - k);
    if constexpr (n == 6)
      conv_int8_winograd43_input_avx512(input, transform, j, max_jj, k, max_kk);
    else
      conv_int8_winograd23_input_avx512(input, transform, j, max_jj, k, max_kk);
    // The view addresses the store's own memory, so packing through it fills the store; the
    // scratch can then be overwritten by the next round.
    Mat view = avx512_tile_view(store, ppj, ppk);
    conv_int8_winograd_pack_b_avx512(transform, view, B, max_jj, max_kk);
  }
  // The transform scratch is finished with, so it is given back before the sum slices are
  // allocated and the two never occupy memory together.
  scratch.release();
  Mat slices;
  slices.create(B * tile_m * tile_n, 1, planned, 4u, opt.temp_alloc);
  if (slices.empty())
    return -100;
  for (int i = 0; i < M; i += tile_m) {
    const int max_ii = isa_min(tile_m, M - i);
    int32_t* sum_scratch = static_cast<int32_t*>(worker_channel(slices, ReturnZero()).data);
    for (int j = 0; j < N; j += tile_n) {
      const int max_jj = isa_min(tile_n, N - j);
      // The channel blocks must run in ascending order from 0: the gemm starts the sums afresh at
      // k = 0 and adds to them afterwards, and the output transform may run only once the last
      // block is in.
      for (int k = 0; k < K; k += tile_k) {
        const Mat a = avx512_tile_view(weights, i / tile_m, k / tile_k);
        const Mat b = avx512_tile_view(store, j / tile_n, k / tile_k);
        conv_int8_winograd_gemm_avx512(a, b, sum_scratch, B, max_ii, max_jj, k,
                                       isa_min(tile_k, K - k), k + tile_k >= K);
      }
      if constexpr (n == 6)
        conv_int8_winograd43_output_avx512(sum_scratch, sums, i, max_ii, j, max_jj);
      else
        conv_int8_winograd23_output_avx512(sum_scratch, sums, i, max_ii, j, max_jj);
    }
  }
  slices.release();
  store.release();
  return 0;
}

}  // namespace

// Writes 36 int16 values per tile and channel from the start of scratch, which must be large
// enough; calls that share a scratch therefore have to be packed before the next one.
void conv_int8_winograd43_input_avx512(const Mat& input,
                                       Mat& scratch,
                                       int tile_start,
                                       int tile_count,
                                       int k_start,
                                       int k_count) {
  sse2::conv_int8_probe("conv_int8_winograd43_input_avx512");
  winograd_int8_input<6>(input, static_cast<int16_t*>(scratch.data), tile_start, tile_count,
                         k_start, k_count);
}

// As above with 16 values per tile and channel, from 4 × 4 windows that advance by 2.
void conv_int8_winograd23_input_avx512(const Mat& input,
                                       Mat& scratch,
                                       int tile_start,
                                       int tile_count,
                                       int k_start,
                                       int k_count) {
  sse2::conv_int8_probe("conv_int8_winograd23_input_avx512");
  winograd_int8_input<4>(input, static_cast<int16_t*>(scratch.data), tile_start, tile_count,
                         k_start, k_count);
}

// Reorders the scratch to position, tile block, channel pair, tile, so that the gemm reads one
// position's data straight through. max_jj and max_kk must be the counts given to the input
// transform, since they determine the scratch offsets.
void conv_int8_winograd_pack_b_avx512(const Mat& scratch,
                                      Mat& tile,
                                      int B,
                                      int max_jj,
                                      int max_kk) {
  const int16_t* from = static_cast<const int16_t*>(scratch.data);
  for (int b = 0; b < B; b++) {
    // Row starts are counted in bytes through elemsize: F(4,3) stores have 4-byte elements
    // although the values are int16. The gemm computes its rows the same way.
    int16_t* to = reinterpret_cast<int16_t*>(static_cast<unsigned char*>(tile.data) +
                                             static_cast<size_t>(b) * tile.w * tile.elemsize);
    for (int t0 = 0; t0 < max_jj;) {
      const int W = avx512_next_block(max_jj - t0);
      for (int kb = 0; kb < max_kk;) {
        // The same step rule as in the input transform, called with the same arguments, recovers
        // where each step begins and how many channels lie side by side.
        const int S = avx512_next_step(kb, max_kk);
        // The block's values of tile t at position b: S channels in a row.
        const int16_t* block =
            from + static_cast<size_t>(kb) * B * max_jj + static_cast<size_t>(b) * max_jj * S;
        // A lone channel is written without a partner, matching the odd tail of the gemm, which
        // looks for it behind the pairs. With max_kk = 5 and W = 4 a tile block takes 2 · 4 · 2 +
        // 4 = 20 values, again W · max_kk.
        if (S == 1) {
          for (int t = t0; t < t0 + W; t++)
            *to++ = block[t];
        } else {
          for (int pair = 0; pair < S / 2; pair++)
            for (int t = t0; t < t0 + W; t++) {
              // Both channels of a pair are adjacent in the scratch, so one 4-byte copy moves the
              // unit that the gemm later broadcasts.
              std::memcpy(to, block + static_cast<size_t>(t) * S + 2 * pair, 2 * sizeof(int16_t));
              to += 2;
            }
        }
        kb += S;
      }
      t0 += W;
    }
  }
}

// Adds one reduction tile to the sums of every position, channel block and tile block. The scratch
// is ordered by channel block, position, tile, channel, and its offsets do not depend on max_kk,
// so successive calls meet the same sums.
void conv_int8_winograd_gemm_avx512(const Mat& a_tile,
                                    const Mat& b_tile,
                                    int32_t* slice,
                                    int B,
                                    int max_ii,
                                    int max_jj,
                                    int k,
                                    int max_kk,
                                    bool last) {
  (void)last;  // the regions are in the output transforms' order after every call
  // Only k = 0 starts from zero, so a caller that skipped that block would add to stale scratch
  // contents.
  const bool first = k == 0;
  for (int r0 = 0; r0 < max_ii;) {
    const int H = avx512_next_block(max_ii - r0);
    for (int b = 0; b < B; b++) {
      // Earlier channel blocks take r0 · max_kk values of this position's row, whatever their
      // widths, because each channel contributes max_kk values. The tile blocks in the B row are
      // found by the same reasoning.
      const int16_t* a =
          reinterpret_cast<const int16_t*>(static_cast<const unsigned char*>(a_tile.data) +
                                           static_cast<size_t>(b) * a_tile.w * a_tile.elemsize) +
          static_cast<size_t>(r0) * max_kk;
      const int16_t* row =
          reinterpret_cast<const int16_t*>(static_cast<const unsigned char*>(b_tile.data) +
                                           static_cast<size_t>(b) * b_tile.w * b_tile.elemsize);
      int32_t* region =
          slice + static_cast<size_t>(r0) * B * max_jj + static_cast<size_t>(b) * H * max_jj;
      for (int t0 = 0; t0 < max_jj;) {
        const int W = avx512_next_block(max_jj - t0);
        const int16_t* g = row + static_cast<size_t>(t0) * max_kk;
        int32_t* sums = region + static_cast<size_t>(t0) * H;
        // W becomes a template argument so that the number of accumulators is fixed at compile
        // time. Even 16 of them, with the kernel load and the broadcast, fit the 32 vector
        // registers of AVX-512. The default case handles a single tile.
        switch (W) {
          case 16:
            winograd_int8_region<16>(a, H, g, max_kk, sums, first);
            break;
          case 8:
            winograd_int8_region<8>(a, H, g, max_kk, sums, first);
            break;
          case 4:
            winograd_int8_region<4>(a, H, g, max_kk, sums, first);
            break;
          case 2:
            winograd_int8_region<2>(a, H, g, max_kk, sums, first);
            break;
          default:
            winograd_int8_region<1>(a, H, g, max_kk, sums, first);
            break;
        }
        t0 += W;
      }
    }
    r0 += H;
  }
}

// Expects complete sums, so it belongs after the gemm call for the last channel block. It
// overwrites just the pixels of the given tiles in the given channels.
void conv_int8_winograd43_output_avx512(const int32_t* slice,
                                        Mat& sums,
                                        int i,
                                        int max_ii,
                                        int j,
                                        int max_jj) {
  sse2::conv_int8_probe("conv_int8_winograd43_output_avx512");
  winograd_int8_output<6>(slice, sums, i, max_ii, j, max_jj);
}

void conv_int8_winograd23_output_avx512(const int32_t* slice,
                                        Mat& sums,
                                        int i,
                                        int max_ii,
                                        int j,
                                        int max_jj) {
  sse2::conv_int8_probe("conv_int8_winograd23_output_avx512");
  winograd_int8_output<4>(slice, sums, i, max_ii, j, max_jj);
}

// sums must be allocated by the caller, as the channel count and tile grid are read from its
// shape. Returns 0 on success and -100 when a temporary buffer cannot be allocated.
int conv_int8_winograd43_avx512(const Mat& input,
                                Mat& sums,
                                const Mat& weights,
                                int threads,
                                const NetOptions& opt) {
  return winograd_int8_forward<6>(input, sums, weights, threads, opt);
}

// The same contract with 2 × 2 output tiles: a row of 12 output pixels takes 6 tiles here and 3
// with F(4,3).
int conv_int8_winograd23_avx512(const Mat& input,
                                Mat& sums,
                                const Mat& weights,
                                int threads,
                                const NetOptions& opt) {
  return winograd_int8_forward<4>(input, sums, weights, threads, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
