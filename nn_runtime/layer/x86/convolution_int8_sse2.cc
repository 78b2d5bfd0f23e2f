// The int8 convolution of the baseline class: the tiling rules, the weight
// layouts and the fixed-shape im2col unfolding shared by every family that
// reads them, and the baseline (SSE2) family's drivers
// (convolution_int8.h), which internal/convolution_int8_impl.h holds for
// every level; the class-level choice of a family is in
// convolution_int8_family.cc.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// Cuts int8 weights into cache-sized tiles, rewrites them in a grouped order and hands the forward
// passes to templates from the implementation header. A tile rule turns the matrix sizes, the
// thread count and the cache shape into m_tile, k_tile and n_tile; the Winograd and gemm packers
// call a rule with N = 0 and lay out their rows through fill_a_tile. The direct layout uses no
// tile rule and depends on the output group width instead. The functions outside the anonymous
// namespace mostly fix a rule, a unit of 4 or 8 and an element size. Whoever reads packed weights
// must arrive at the same m_tile and k_tile, which follow from M, K, the threads and the cache
// shape.
#define VEXA_INT8_LEVEL sse2
#include "nn_runtime/layer/x86/internal/convolution_int8_impl.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace conv_int8 {
namespace {

// Tiles are multiples of `unit`: 4 for the 128-bit layouts, 8 for AVX2's.
int down_to(int x, int unit) {
  // Division truncates toward zero, so a slightly negative x such as -3 gives 0;
  // tile_bound_at_least then lifts that to one unit.
  return x / unit * unit;
}
// Meant for x >= 0: with unit 4, 25 gives 28 / 4 * 4 = 28, and 28 gives 31 / 4 * 4 = 28, so exact
// multiples stay put.
int up_to(int x, int unit) {
  return (x + unit - 1) / unit * unit;
}
int down4(int x) {
  return down_to(x, 4);
}

// The thread split shared by the rules: about m_tile / threads rows per
// thread, a multiple of `unit`.
int split_for_threads(int m_tile, int threads, int unit) {
  // A single thread keeps the whole tile, as there is nothing to divide.
  if (threads < 2)
    return m_tile;
  // 100 rows on 4 threads with unit 4 give q = 25 and a tile of 28. With more threads than rows q
  // is 0, and the floor of 1 keeps the rounded result at one unit instead of zero. The minimum
  // stops the rounding from growing the tile past what the cache bound allowed.
  const int q = m_tile / threads;
  return std::min(up_to(q >= 2 ? q : 1, unit), m_tile);
}

// N shared evenly among the blocks n_bound allows, rounded up to 4.
int share_n(int N, int n_bound) {
  // Unsigned arithmetic keeps the rounding sum from overflowing a signed int when N is large.
  // n_bound must be positive, since it divides, and a multiple of 4, so that the final minimum
  // still returns a multiple of 4.
  const uint32_t un = static_cast<uint32_t>(N);
  const uint32_t ub = static_cast<uint32_t>(n_bound);
  const uint32_t blocks = (un + ub - 1) / ub;
  // For N = 100 and n_bound = 48 there are 3 blocks; an even share is 34, rounded up to 36. The
  // blocks are then 36, 36 and 28 columns rather than 48, 48 and 4, which avoids a tiny last
  // block.
  const uint32_t shared = ((un + blocks - 1) / blocks + 3) & ~3u;
  return static_cast<int>(std::min(shared, ub));
}

// The smallest tile is one unit wide, whatever the budget leaves.
int tile_bound_at_least(int bound, int unit) {
  // Besides setting the minimum, this keeps a bound of zero or below from reaching the divisions
  // that count blocks.
  return bound <= unit ? unit : bound;
}
int tile_bound_at_least_4(int bound) {
  return tile_bound_at_least(bound, 4);
}

// The row tile of the rules: at most m_bound rows for each core in use
// (and 2^24 in all) per block, M shared evenly among the blocks and rounded
// up to the unit, then split for the threads.
int int8_rows_tile(int M, int m_bound, int cores, int threads, int unit) {
  // The product is formed in 64 bits because cores times m_bound could overflow an int before the
  // cap applies. Cores beyond the thread count add nothing, and neither do threads beyond the
  // physical cores.
  const int mmax =
      static_cast<int>(std::min<int64_t>(int64_t{std::min(cores, threads)} * m_bound, 1 << 24));
  // With M = 100, m_bound = 40, 4 cores, 4 threads and unit 4, mmax is 160, so one block holds all
  // 100 rows; the thread split then makes tiles of 28, and the packers cut M into 28, 28, 28 and
  // 16.
  const int blocks = ceil_div(M, mmax);
  return split_for_threads(std::min(up_to(ceil_div(M, blocks), unit), mmax), threads, unit);
}

// K shared evenly among the blocks k_bound allows, rounded up to the unit.
int int8_depth_tile(int K, int k_bound, int unit) {
  // K = 100 with k_bound = 48 and unit 4 makes 3 blocks of at most 36 instead of 48, 48 and 4. The
  // result can exceed K when K is not a multiple of the unit (27 gives 28), so users of the tile
  // clip it to the values left.
  const int blocks = ceil_div(K, k_bound);
  return std::min(up_to(ceil_div(K, blocks), unit), k_bound);
}

// The column tile: as many columns of `per_column` as the budget holds
// beside the block's weights (4 when they fill it), shared evenly over N.
int int8_columns_tile(int N, int64_t budget, int64_t weights, int64_t per_column) {
  // budget, weights and per_column must share one unit: 16-bit values for Winograd, bytes for the
  // gemm. The test for weights that fill the budget comes first so that a negative remainder never
  // becomes a column count; a remainder worth fewer than 4 columns is raised to 4 below.
  const int n_bound = weights >= budget ? 4 : static_cast<int>((budget - weights) / per_column);
  return share_n(N, tile_bound_at_least_4(down4(n_bound)));
}

// The row group (r0, g) of row r among `count` rows: groups of `widest`
// (4, or 8 in the AVX2 layouts) while they fit, then at most one each of the
// smaller powers of two.
void row_group(int r, int count, int widest, int* r0, int* g) {
  // r must be below count. With count = 7 and widest = 4, rows 0 to 3 form a group of 4, rows 4
  // and 5 a pair, and row 6 stands alone.
  const int full = count / widest * widest;
  if (r < full) {
    *r0 = r / widest * widest;
    *g = widest;
    return;
  }
  int start = full;
  // Fewer than `widest` rows remain here, so each smaller width fits at most once: 15 rows in the
  // 8-wide layout split into 8, 4, 2 and 1. A row that passes every width is the single last one,
  // and start has by then moved onto it.
  for (int width = widest / 2; width > 1; width /= 2) {
    if (count - start >= width) {
      if (r < start + width) {
        *r0 = start;
        *g = width;
        return;
      }
      start += width;
    }
  }
  *r0 = start;
  *g = 1;
}

// The offset of value kk of member i in a paired group of g members.
int pair_offset(int kk, int i, int g, int k_count) {
  // Two neighbouring K values of one member lie side by side, and the members of the group follow
  // one another within that pair. For g = 4 and k_count = 5, value 3 of member 1 lands at 1 * 2 *
  // 4 + 2 + 1 = 11.
  if (kk < k_count / 2 * 2)
    return (kk / 2) * 2 * g + 2 * i + kk % 2;
  // An odd last K value has no partner and is stored once per member without padding: value 4 of
  // member 1 in the same example is at 16 + 1 = 17, and the group fills exactly g * k_count = 20
  // places.
  return (k_count / 2) * 2 * g + i;
}

// The A tile of rows `rows` (len_m, in groups of `widest` first) and reduced
// values (len_k): value(r, kk) gives the weight; T the element type.
template <typename T, typename Value>
void fill_a_tile(T* tile, int len_m, int len_k, int widest, Value value) {
  // The callback hides where the weights come from, so the int16 Winograd kernels and the int8
  // gemm weights share one layout. A change to the grouping here or in row_group changes each
  // packed form built through it.
  for (int r = 0; r < len_m; r++) {
    int r0 = 0, g = 1;
    row_group(r, len_m, widest, &r0, &g);
    // The r0 rows before this group occupy r0 * len_k elements. The stride is the actual len_k,
    // not k_tile, so a short last K block is packed densely and its reader must step by the short
    // length too.
    T* group = tile + static_cast<size_t>(r0) * len_k;
    for (int kk = 0; kk < len_k; kk++)
      group[pair_offset(kk, r - r0, g, len_k)] = value(r, kk);
  }
}
// ------------------------------------------------------------- weights

// U = G g Gᵀ of one 3x3 kernel, position c · n + r (r from the kernel rows).
template <int n>
void winograd_int8_kernel_transform(const int8_t* g, const int (&G)[n][3], int16_t* U) {
  // The first pass combines the kernel's rows, giving G g with n rows of 3. It stays in int, so no
  // intermediate value is narrowed.
  int tmp[n][3];
  for (int r = 0; r < n; r++)
    for (int x = 0; x < 3; x++)
      tmp[r][x] = G[r][0] * g[x] + G[r][1] * g[3 + x] + G[r][2] * g[6 + x];
  // The second pass multiplies by G transposed and stores the result with r running fastest. The
  // cast to int16 loses nothing for the two matrices used: the largest absolute row sum is 12 for
  // F(4,3), so a weight of -128 reaches at most 12 * 12 * 128 = 18432, and 3 * 3 * 128 = 1152 for
  // F(2,3). A matrix with larger entries would need this bound checked again.
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++)
      U[c * n + r] =
          static_cast<int16_t>(tmp[r][0] * G[c][0] + tmp[r][1] * G[c][1] + tmp[r][2] * G[c][2]);
}

// A named tile rule (M, N, K, out m_tile, n_tile, k_tile, threads).
using TileRule = void (*)(int, int, int, int*, int*, int*, int);

// The transformed weights in the layout of the 128-bit family (avx2 false)
// or of the AVX2 family (row groups of 8 first), cut by `rule`.
template <int n>
void winograd_int8_pack_weights(const Mat& weight_data,
                                Mat& out,
                                int M,
                                int K_in,
                                int threads,
                                TileRule rule,
                                const int (&G)[n][3],
                                size_t elemsize,
                                bool avx2) {
  // n is the side of the transformed tile, not of the output tile: 4 for F(2,3), giving 16
  // positions, and 6 for F(4,3), giving 36.
  constexpr int P = n * n;
  out.release();
  int m_tile = 0, n_tile = 0, k_tile = 0;
  // N is not known while weights are packed. Passing 0 makes the rule leave n_tile alone, and
  // m_tile and k_tile come out the same as for any real N.
  rule(M, 0, K_in, &m_tile, &n_tile, &k_tile, threads);
  const int blocks_m = ceil_div(M, m_tile);
  const int blocks_k = ceil_div(K_in, k_tile);
  // Nine weights are needed for each input and output channel pair. When the source is empty or
  // too short, `out` stays released, so the caller sees an empty Mat.
  if (weight_data.empty() || weight_data.total() < static_cast<size_t>(M) * K_in * 9)
    return;
  // The kernel scratch: one channel per worker, of which an M tile's worker
  // holds the tile's transformed kernels (int16 values, densely from the
  // channel's start, in elements of `elemsize`).
  Mat scratch;
  scratch.create(m_tile * k_tile * P, 1, worker_channels(threads), elemsize, nullptr);
  out.create(m_tile * k_tile, P, blocks_k, blocks_m, elemsize, nullptr);
  // If either allocation fails, `out` is released as well, so a buffer that was created but not
  // filled is never returned.
  if (scratch.empty() || out.empty()) {
    out.release();
    return;
  }
  const int8_t* w = static_cast<const int8_t*>(weight_data.data);
  for (int ib = 0; ib < blocks_m; ib++) {
    // Each M tile owns one channel of `out` and each K block one depth slice inside it. The tile
    // and block lengths are clipped at the ends, while the slices keep the full m_tile * k_tile
    // pitch.
    const int i = ib * m_tile;
    const int len_m = std::min(M - i, m_tile);
    int16_t* U = static_cast<int16_t*>(worker_channel(scratch, current_thread_index()).data);
    for (int kb = 0; kb < blocks_k; kb++) {
      const int k = kb * k_tile;
      const int len_k = std::min(K_in - k, k_tile);
      // The kernels are first written one after another, P values each, with rows spaced by len_k.
      // The packing below reads across them, taking one position p from all kernels at a time, so
      // the transform of the whole block must be finished first.
      for (int r = 0; r < len_m; r++)
        for (int kk = 0; kk < len_k; kk++)
          winograd_int8_kernel_transform<n>(w + (static_cast<size_t>(i + r) * K_in + k + kk) * 9, G,
                                            U + (static_cast<size_t>(r) * len_k + kk) * P);
      // cstep, w and h count elements, so the offset is scaled by elemsize before the pointer
      // becomes int16.
      int16_t* slice = reinterpret_cast<int16_t*>(
          static_cast<unsigned char*>(out.data) +
          (out.cstep * ib + static_cast<size_t>(out.w) * out.h * kb) * out.elemsize);
      // The view is a header over this slice and allocates nothing; the packer reads its data, w
      // and elemsize to find the rows. It writes straight into `out`.
      if (avx2) {
        Mat view;
        view.data = slice;
        view.w = out.w;
        view.h = P;
        view.elemsize = out.elemsize;
        winograd_int8_pack_kernel_tile_avx2(U, view, P, len_m, len_k);
        continue;
      }
      // Every transform position gets its own row, as each is a separate matrix product. The row
      // pitch follows elemsize although the values are int16, so with 4-byte elements the values
      // take at most the first half of a row.
      for (int p = 0; p < P; p++) {
        int16_t* row = reinterpret_cast<int16_t*>(reinterpret_cast<unsigned char*>(slice) +
                                                  static_cast<size_t>(out.w) * p * out.elemsize);
        fill_a_tile(row, len_m, len_k, 4, [&](int rr, int kk) {
          return U[(static_cast<size_t>(rr) * len_k + kk) * P + p];
        });
      }
    }
  }
}

// G of F(2,3) at twice the real transform, G of F(4,3) at 24 times with its
// last row at a quarter of that (the forward multiplies those terms by 4).
const int kInt8G23[4][3] = {{2, 0, 0}, {1, 1, 1}, {1, -1, 1}, {0, 0, 2}};
// G is applied on both sides, so the scales multiply: U is 4 times the real transform for F(2,3),
// and 24 * 24 = 576 times for F(4,3) outside its last row and column. Integer entries keep the
// weight transform exact, but a change here has to be matched by the data transforms.
const int kInt8G43[6][3] = {{6, 0, 0}, {-4, -4, -4}, {-4, 4, -4}, {1, 2, 4}, {1, -2, 4}, {0, 0, 6}};

// The Winograd tile rule of both layouts: tiles in multiples of `unit` (4,
// or 8 for AVX2), from the L2 size in 16-bit values.
void winograd_tiles(const GemmCpuShape& cpu,
                    int M,
                    int N,
                    int K,
                    int* m_tile,
                    int* n_tile,
                    int* k_tile,
                    int threads,
                    int unit) {
  // Zero means the default thread count of the CPU shape, and a negative count falls back to one
  // thread. Packing and running with 0 therefore agree as long as that default does not change in
  // between.
  if (threads == 0)
    threads = cpu.default_thread_count;
  threads = std::max(threads, 1);
  M = std::max(M, 1);
  K = std::max(K, 1);
  const int cores = std::max(cpu.physical_core_count, 1);
  // The budget in 16-bit values.
  const int B = std::max(cpu.l2_cache_size, 2) / 2;
  const float X = static_cast<float>(B);

  // A third of the budget, taken as a square, bounds the rows. For 262144 bytes of L2, B is 131072
  // and the root of a third is about 209, rounded down to 208. With M = 64 on 4 threads and at
  // least 4 cores, mt becomes 16.
  const int m_bound =
      tile_bound_at_least(down_to(static_cast<int>(std::sqrt(X * 0.33333334f)), unit), unit);
  const int mt = int8_rows_tile(M, m_bound, cores, threads, unit);
  // Depth gets what the rows leave of the budget's square root: 362 - 16 = 346, cut to 344 for
  // unit 4, so K = 64 stays whole. With a very small cache the difference can be negative, and the
  // lower bound then yields one unit. mt must be known before this step.
  const int k_bound = tile_bound_at_least(
      down_to(static_cast<int>(std::sqrt(X) - static_cast<float>(mt)), unit), unit);
  const int kt = int8_depth_tile(K, k_bound, unit);
  *m_tile = mt;
  *k_tile = kt;
  // Without a column count n_tile is left as the caller set it. Otherwise a column costs kt input
  // values plus mt 32-bit sums, counted as two 16-bit values each: in the example (131072 - 1024)
  // / (64 + 32) = 1354, cut to 1352, so N = 1000 fits in one block.
  if (N < 1)
    return;
  *n_tile = int8_columns_tile(N, B, int64_t{mt} * kt, kt + 2 * int64_t{mt});
}

// The im2col gemm's tile rule: TK from the L2 size less 4 · `unit` bytes, in
// eighths; rows shared among parts of at most 4 · `unit` (16 or 32); tiles in
// multiples of `unit`.
void gemm_tiles(const GemmCpuShape& cpu,
                int M,
                int N,
                int K,
                int* m_tile,
                int* n_tile,
                int* k_tile,
                int threads,
                int unit) {
  if (threads == 0)
    threads = cpu.default_thread_count;
  threads = std::max(threads, 1);
  M = std::max(M, 1);
  K = std::max(K, 1);
  const int cores = std::max(cpu.physical_core_count, 1);
  const int L = std::max(cpu.l2_cache_size, 1);
  // 16 rows for the 128-bit layouts and 32 for AVX2's. It caps the row bound, and an eighth of it
  // is taken off the depth bound.
  const int part = 4 * unit;

  // (L - part) / 8.
  const int kt =
      int8_depth_tile(K, tile_bound_at_least(down_to(L / 8 - part / 8, unit), unit), unit);
  // The rows are shared among the parts before the thread split: M = 20 with unit 4 gives 2 parts
  // of 10, rounded to 12, rather than 16 and 4.
  const int parts = (M + part - 1) / part;
  const int mt = int8_rows_tile(M, tile_bound_at_least(up_to(ceil_div(M, parts), unit), unit),
                                cores, threads, unit);
  *m_tile = mt;
  *k_tile = kt;
  // The sums count when kt < K, because partial results must then be kept between K blocks. For L
  // = 262144, K = 576 and mt = 16, K is not cut and (262144 - 9216) / 576 gives 439, cut to 436; N
  // = 1000 then makes 3 blocks of at most 336 columns.
  if (N < 1)
    return;
  // Bytes: the int8 weights, the int8 columns and, when K is cut, the
  // int32 partial sums of a block.
  *n_tile = int8_columns_tile(N, L, int64_t{mt} * kt, kt + (kt < K ? 4 * int64_t{mt} : 0));
}

// The gemm weights of the 128-bit family (avx2 false) or of the AVX2 family
// (row groups of 8 first), cut by `rule`.
void gemm_pack_weights(TileRule rule,
                       const Mat& weight_data,
                       Mat& out,
                       int M,
                       int K_in,
                       int kernel_area,
                       bool pack8,
                       int threads,
                       bool avx2) {
  out.release();
  // The kernel area and the input channels are flattened into one K dimension, so a 3x3 kernel on
  // 64 channels has K = 576.
  const int K = kernel_area * K_in;
  if (weight_data.empty() || weight_data.total() < static_cast<size_t>(M) * K)
    return;
  int m_tile = 0, n_tile = 0, k_tile = 0;
  rule(M, 0, K, &m_tile, &n_tile, &k_tile, threads);
  // Channels packed by 8 are stored eight at a time, so a K cut has to fall between such groups: a
  // k_tile of 36 becomes 40. This happens after the rule has run, and a reader that takes the
  // rule's k_tile has to round it the same way.
  if (pack8)
    k_tile = (k_tile + 7) / 8 * 8;
  const int blocks_m = ceil_div(M, m_tile);
  const int blocks_k = ceil_div(K, k_tile);
  // The source of K index κ within an output channel's weights.
  std::vector<int> source(static_cast<size_t>(K));
  // The table maps each packed K index back to its weight, so the reordering is worked out once
  // and not for every output channel.
  for (int i = 0; i < K_in; i++) {
    for (int t = 0; t < kernel_area; t++) {
      int kappa;
      if (kernel_area == 1)
        kappa = i;
      else if (pack8)
        kappa = (i / 8) * 8 * kernel_area + t * 8 + i % 8;
      else
        kappa = i * kernel_area + t;
      source[kappa] = i * kernel_area + t;
    }
  }
  // One channel per M tile and one row per K block, in bytes. A failed allocation leaves `out`
  // empty for the caller to notice.
  out.create(m_tile * k_tile, blocks_k, blocks_m, 1u, nullptr);
  if (out.empty())
    return;
  const int8_t* w = static_cast<const int8_t*>(weight_data.data);
  for (int ib = 0; ib < blocks_m; ib++) {
    const int i = ib * m_tile;
    const int len_m = std::min(M - i, m_tile);
    for (int kb = 0; kb < blocks_k; kb++) {
      const int k = kb * k_tile;
      const int len_k = std::min(K - k, k_tile);
      int8_t* tile =
          static_cast<int8_t*>(out.data) + out.cstep * ib + static_cast<size_t>(out.w) * kb;
      // The callback's r and kk count from the tile's corner, so i and k shift them to absolute
      // indexes. Both unit sizes share this code and differ in the widest row group alone.
      fill_a_tile(tile, len_m, len_k, avx2 ? 8 : 4, [&](int r, int kk) {
        return w[static_cast<size_t>(i + r) * K + source[k + kk]];
      });
    }
  }
}

// The packed direct weights with output groups of `widest` (4, or 8 for
// AVX2) first.
void packed_pack_weights(const Mat& weight_data,
                         Mat& out,
                         int M,
                         int K_in,
                         int kernel_area,
                         int widest) {
  out.release();
  if (weight_data.empty() || weight_data.total() < static_cast<size_t>(M) * K_in * kernel_area)
    return;
  // The element holds one kernel position of the widest output and input groups that occur, so it
  // suits every narrower group as well. M = 6 with widest 4 gives a = 4, followed by a group of 2.
  const int a = M >= widest ? widest : (M >= 4 ? 4 : (M >= 2 ? 2 : 1));
  // Input groups are 8, 2 or 1 wide with no group of 4, unlike the outputs: 13 channels split into
  // 8, 2, 2 and 1, which is the height of 4 computed below.
  const int b = K_in >= 8 ? 8 : (K_in >= 2 ? 2 : 1);
  out.create(kernel_area, K_in / 8 + (K_in % 8) / 2 + K_in % 2, packed_group_count(M, widest),
             static_cast<size_t>(a) * b, a * b, nullptr);
  if (out.empty())
    return;
  const int8_t* w = static_cast<const int8_t*>(weight_data.data);
  int L = 0;
  while (L < M) {
    const int og = packed_group_width(M - L, widest);
    // Each output group starts its own channel, numbered by the groups before L. L is at a group
    // boundary here because it advances by whole groups.
    int8_t* dst = static_cast<int8_t*>(out.data) +
                  out.cstep * out.elemsize * static_cast<size_t>(packed_group_count(L, widest));
    int q = 0;
    while (q < K_in) {
      const int ig = K_in - q >= 8 ? 8 : (K_in - q >= 2 ? 2 : 1);
      // Kernel position is the outer loop, so the og * ig weights of one position are contiguous.
      // dst runs on across input groups without returning to a row start, so narrow groups are
      // packed densely and leave the unused space at the end of the channel.
      for (int t = 0; t < kernel_area; t++) {
        for (int j = 0; j < og; j++)
          for (int l = 0; l < ig; l++)
            dst[packed_weight_index(og, ig, j, l)] =
                w[(static_cast<size_t>(L + j) * K_in + q + l) * kernel_area + t];
        dst += og * ig;
      }
      q += ig;
    }
    // The last groups shrink as M - L falls, and each pass moves on by the width just written, so
    // no output channel is skipped or packed twice.
    L += og;
  }
}

}  // namespace
}  // namespace conv_int8

void conv_int8_winograd_choose_tiles_sse2(int M,
                                          int N,
                                          int K,
                                          int* m_tile,
                                          int* n_tile,
                                          int* k_tile,
                                          int threads) {
  conv_int8_probe("conv_int8_winograd_choose_tiles_sse2");
  conv_int8::winograd_tiles(conv_int8_cpu_shape(), M, N, K, m_tile, n_tile, k_tile, threads, 4);
}

// Gives the same tiles as conv_int8_winograd_choose_tiles_sse2 for the same arguments; the name
// passed to conv_int8_probe is the one difference. Despite its plain name it applies the Winograd
// rule, not the gemm one.
void conv_int8_choose_tiles_fma(int M,
                                int N,
                                int K,
                                int* m_tile,
                                int* n_tile,
                                int* k_tile,
                                int threads) {
  conv_int8_probe("conv_int8_choose_tiles_fma");
  conv_int8::winograd_tiles(conv_int8_cpu_shape(), M, N, K, m_tile, n_tile, k_tile, threads, 4);
}

// The gemm rule with unit 4. It sizes in bytes where the Winograd rules size in 16-bit values, so
// tiles from the two kinds must not be mixed.
void conv_int8_choose_tiles_sse2(int M,
                                 int N,
                                 int K,
                                 int* m_tile,
                                 int* n_tile,
                                 int* k_tile,
                                 int threads) {
  conv_int8_probe("conv_int8_choose_tiles_sse2");
  conv_int8::gemm_tiles(conv_int8_cpu_shape(), M, N, K, m_tile, n_tile, k_tile, threads, 4);
}

// Unit 8 makes m_tile and k_tile multiples of 8, so full tiles consist of whole 8-row groups.
// n_tile is still a multiple of 4.
void winograd_int8_choose_tiles_avx2(int M,
                                     int N,
                                     int K,
                                     int* m_tile,
                                     int* n_tile,
                                     int* k_tile,
                                     int threads) {
  conv_int8::winograd_tiles(conv_int8_cpu_shape(), M, N, K, m_tile, n_tile, k_tile, threads, 8);
}

void conv_int8_choose_tiles_avx2(int M,
                                 int N,
                                 int K,
                                 int* m_tile,
                                 int* n_tile,
                                 int* k_tile,
                                 int threads) {
  conv_int8::gemm_tiles(conv_int8_cpu_shape(), M, N, K, m_tile, n_tile, k_tile, threads, 8);
}

// The cut depends on `threads`: with 262144 bytes of L2 and 4 cores, M = 64 is cut into tiles of
// 16 rows for 4 threads but stays whole for 1. Weights packed for one count do not fit a reader
// that tiles for another.
void conv3x3s1_winograd23_int8_pack_weights(const Mat& weight_data,
                                            Mat& out,
                                            int M,
                                            int K_in,
                                            int threads) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  winograd_int8_pack_weights<4>(weight_data, out, M, K_in, threads,
                                &conv_int8_winograd_choose_tiles_sse2, kInt8G23, 2u, false);
}

// Uses 4-byte elements, where F(2,3) uses 2-byte ones, so the row pitch in bytes is twice the
// space the int16 values need. Readers must take the pitch from elemsize.
void conv3x3s1_winograd43_int8_pack_weights(const Mat& weight_data,
                                            Mat& out,
                                            int M,
                                            int K_in,
                                            int threads) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  winograd_int8_pack_weights<6>(weight_data, out, M, K_in, threads,
                                &conv_int8_winograd_choose_tiles_sse2, kInt8G43, 4u, false);
}

void conv_im2col_gemm_int8_pack_weights(const Mat& weight_data,
                                        Mat& out,
                                        int M,
                                        int K_in,
                                        int kernel_area,
                                        bool pack8,
                                        int threads) {
  conv_int8::gemm_pack_weights(&conv_int8_choose_tiles_sse2, weight_data, out, M, K_in, kernel_area,
                               pack8, threads, false);
}

// Takes no thread count, since the direct layout is not cut into tiles and stays the same however
// many threads run.
void conv_packed_int8_pack_weights(const Mat& weight_data,
                                   Mat& out,
                                   int M,
                                   int K_in,
                                   int kernel_area) {
  conv_int8::packed_pack_weights(weight_data, out, M, K_in, kernel_area, 4);
}

// The 128-bit families' preparation in the family table's form.
void conv_int8_winograd43_weights_sse2(const Mat& weight_data,
                                       Mat& out,
                                       int K,
                                       int M,
                                       const NetOptions& opt) {
  // The table's form passes K before M, while the packer takes M first. Both are int, so the
  // compiler would accept a wrong order silently.
  conv3x3s1_winograd43_int8_pack_weights(weight_data, out, M, K, opt.num_threads);
}

void conv_int8_winograd23_weights_sse2(const Mat& weight_data,
                                       Mat& out,
                                       int K,
                                       int M,
                                       const NetOptions& opt) {
  conv3x3s1_winograd23_int8_pack_weights(weight_data, out, M, K, opt.num_threads);
}

void conv_int8_winograd43_weights_128(const Mat& weight_data,
                                      Mat& out,
                                      int K,
                                      int M,
                                      const NetOptions& opt) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  // Same bytes as the sse2 variant for equal arguments, because both rules compute the same tiles;
  // the swap of K and M applies here too.
  winograd_int8_pack_weights<6>(weight_data, out, M, K, opt.num_threads,
                                &conv_int8_choose_tiles_fma, kInt8G43, 4u, false);
}

void conv_int8_winograd23_weights_128(const Mat& weight_data,
                                      Mat& out,
                                      int K,
                                      int M,
                                      const NetOptions& opt) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  winograd_int8_pack_weights<4>(weight_data, out, M, K, opt.num_threads,
                                &conv_int8_choose_tiles_fma, kInt8G23, 2u, false);
}

void conv_int8_gemm_weights_128(const Mat& weight_data,
                                Mat& out,
                                int input_channels,
                                int output_channels,
                                int kernel_w,
                                int kernel_h,
                                const NetOptions& opt) {
  // Packing by 8 is requested when the option is on and the input channels divide by 8, which is
  // what keeps the packer's index table in range. The input data has to be unfolded in the
  // matching channel order.
  conv_im2col_gemm_int8_pack_weights(
      weight_data, out, output_channels, input_channels, kernel_w * kernel_h,
      opt.packing_layout && input_channels % 8 == 0, opt.num_threads);
}

void conv_int8_direct_weights_128(const Mat& weight_data,
                                  Mat& out,
                                  int input_channels,
                                  int output_channels,
                                  int kernel_w,
                                  int kernel_h) {
  conv_packed_int8_pack_weights(weight_data, out, output_channels, input_channels,
                                kernel_w * kernel_h);
}

// ------------------------------------------------------------- AVX2 layouts

void conv_int8_direct_pack_weights_avx2(const Mat& weight_data,
                                        Mat& weight_data_packed,
                                        int input_channels,
                                        int output_channels,
                                        int kernel_w,
                                        int kernel_h) {
  // Output groups go up to 8 here, so these weights are not interchangeable with the 128-bit
  // direct layout once there are 8 or more output channels.
  conv_int8::packed_pack_weights(weight_data, weight_data_packed, output_channels, input_channels,
                                 kernel_w * kernel_h, 8);
}

void conv_int8_gemm_pack_weights_avx2(const Mat& weight_data,
                                      Mat& weight_data_int8_gemm,
                                      int input_channels,
                                      int output_channels,
                                      int kernel_w,
                                      int kernel_h,
                                      const NetOptions& opt) {
  // The 8-wide rule and the 8-wide row groups go together: both the function pointer and the final
  // flag must change if the layout does.
  conv_int8::gemm_pack_weights(&conv_int8_choose_tiles_avx2, weight_data, weight_data_int8_gemm,
                               output_channels, input_channels, kernel_w * kernel_h,
                               opt.packing_layout && input_channels % 8 == 0, opt.num_threads,
                               true);
}

// Packs one block of transformed kernels, with up to 8 rows per group. It is plain C++ without
// AVX2 instructions, as are the other AVX2 packers here, so the weights can be prepared by
// baseline code.
void winograd_int8_pack_kernel_tile_avx2(const int16_t* kernel_scratch,
                                         Mat& weight_slice,
                                         int P,
                                         int m_len,
                                         int k_len) {
  for (int p = 0; p < P; p++) {
    // Rows are found through the view's w and elemsize, so a caller must set both as well as data.
    // The scratch must hold m_len * k_len kernels of P values, spaced by k_len and not by the full
    // tile depth.
    int16_t* row =
        reinterpret_cast<int16_t*>(static_cast<unsigned char*>(weight_slice.data) +
                                   static_cast<size_t>(weight_slice.w) * p * weight_slice.elemsize);
    conv_int8::fill_a_tile(row, m_len, k_len, 8, [&](int m, int kk) {
      return kernel_scratch[(static_cast<size_t>(m) * k_len + kk) * P + p];
    });
  }
}

void winograd_int8_f23_prepare_weights_avx2(const Mat& weight_data,
                                            Mat& weight_data_f23,
                                            int K,
                                            int M,
                                            const NetOptions& opt) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  // int16 values in 2-byte elements for both kinds.
  winograd_int8_pack_weights<4>(weight_data, weight_data_f23, M, K, opt.num_threads,
                                &winograd_int8_choose_tiles_avx2, kInt8G23, 2u, true);
}

void winograd_int8_f43_prepare_weights_avx2(const Mat& weight_data,
                                            Mat& weight_data_f43,
                                            int K,
                                            int M,
                                            const NetOptions& opt) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  // Unlike the 128-bit F(4,3) packers, this one asks for 2-byte elements, so its rows are filled
  // without a gap when the tile is full. The element size is therefore part of what tells the two
  // layouts apart.
  winograd_int8_pack_weights<6>(weight_data, weight_data_f43, M, K, opt.num_threads,
                                &winograd_int8_choose_tiles_avx2, kInt8G43, 2u, true);
}

// ------------------------------------------------------------- im2col

// The six fixed shapes: the general gather with the geometry as constants
// (output width (w - kernel) / stride + 1 of the padded input).
void conv_int8_im2col_k1s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  // The template arguments are kernel, dilation and stride, each given for both axes; the zeros
  // fill the runtime geometry that the constants replace. The input must already be padded: a
  // padded width of 226 with kernel 3 and stride 2 gives (226 - 3) / 2 + 1 = 112 output columns.
  conv_int8::im2col_tile<1, 1, 1, 1, 2, 2>(bottom, static_cast<int8_t*>(tile.data), j, len_n, k,
                                           len_k, 0, 0, 0, 0, 0, 0);
}
void conv_int8_im2col_k3s1(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  conv_int8::im2col_tile<3, 3, 1, 1, 1, 1>(bottom, static_cast<int8_t*>(tile.data), j, len_n, k,
                                           len_k, 0, 0, 0, 0, 0, 0);
}
void conv_int8_im2col_k3s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  conv_int8::im2col_tile<3, 3, 1, 1, 2, 2>(bottom, static_cast<int8_t*>(tile.data), j, len_n, k,
                                           len_k, 0, 0, 0, 0, 0, 0);
}
void conv_int8_im2col_k5s1(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  conv_int8::im2col_tile<5, 5, 1, 1, 1, 1>(bottom, static_cast<int8_t*>(tile.data), j, len_n, k,
                                           len_k, 0, 0, 0, 0, 0, 0);
}
void conv_int8_im2col_k5s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  conv_int8::im2col_tile<5, 5, 1, 1, 2, 2>(bottom, static_cast<int8_t*>(tile.data), j, len_n, k,
                                           len_k, 0, 0, 0, 0, 0, 0);
}
void conv_int8_im2col_k7s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  conv_int8::im2col_tile<7, 7, 1, 1, 2, 2>(bottom, static_cast<int8_t*>(tile.data), j, len_n, k,
                                           len_k, 0, 0, 0, 0, 0, 0);
}

// ------------------------------------------------------------- drivers

int conv_im2col_gemm_int8_sse2(const Mat& padded,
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
  // `weights` has to be in the 128-bit gemm layout, with row groups of at most 4. The status of
  // the shared driver is returned unchanged.
  return conv_int8::gemm_forward(padded, int32_sums, weights, kernel_w, kernel_h, dilation_w,
                                 dilation_h, stride_w, stride_h, thread_count, opt);
}

int conv_packed_int8_sse2(const Mat& padded,
                          Mat& int32_sums,
                          const Mat& weights,
                          int kernel_w,
                          int kernel_h,
                          int dilation_w,
                          int dilation_h,
                          int stride_w,
                          int stride_h,
                          const NetOptions& opt) {
  // No thread count is passed beside the options, in keeping with a weight layout that does not
  // depend on one.
  return conv_int8::direct_forward(padded, int32_sums, weights, kernel_w, kernel_h, dilation_w,
                                   dilation_h, stride_w, stride_h, opt);
}

// ------------------------------------------------------------- winograd

void conv_int8_winograd_f43_input_sse2(const Mat& bottom,
                                       Mat& scratch,
                                       int first_tile,
                                       int tile_count,
                                       int first_channel,
                                       int channel_count) {
  // The template's 4 is the output side of a tile; a 3x3 kernel makes the transformed side 4 + 3 -
  // 1 = 6, matching the 36 positions of the F(4,3) weights.
  conv_int8_probe("conv_int8_winograd_f43_input_sse2");
  conv_int8_winograd::transform_input<4, conv_int8_winograd::Transform43>(
      bottom, scratch, first_tile, tile_count, first_channel, channel_count);
}

void conv_int8_winograd_f23_input_sse2(const Mat& bottom,
                                       Mat& scratch,
                                       int first_tile,
                                       int tile_count,
                                       int first_channel,
                                       int channel_count) {
  // Output side 2 and transformed side 2 + 3 - 1 = 4, matching the 16 positions of the F(2,3)
  // weights.
  conv_int8_probe("conv_int8_winograd_f23_input_sse2");
  conv_int8_winograd::transform_input<2, conv_int8_winograd::Transform23>(
      bottom, scratch, first_tile, tile_count, first_channel, channel_count);
}

void conv_int8_pack_tile_sse2(const Mat& scratch,
                              Mat& packed_view,
                              int C,
                              int n_count,
                              int k_count) {
  conv_int8_probe("conv_int8_pack_tile_sse2");
  conv_int8_winograd::pack_tile(scratch, packed_view, C, n_count, k_count);
}

void conv_int8_gemm_tile_sse2(const Mat& weights_view,
                              const Mat& packed_view,
                              int32_t* accumulator,
                              int C,
                              int m_count,
                              int n_count,
                              int k_start,
                              int k_count,
                              bool last_block) {
  // The position in K is reduced to whether this is the first block, so callers have to number
  // k_start from 0 over the whole depth and not within a block.
  conv_int8_probe("conv_int8_gemm_tile_sse2");
  conv_int8_winograd::gemm_tile(weights_view, packed_view, accumulator, C, m_count, n_count,
                                k_count, k_start == 0, last_block);
}

int conv3x3s1_winograd43_int8_sse2(const Mat& padded,
                                   Mat& int32_sums,
                                   const Mat& weights,
                                   int thread_count,
                                   const NetOptions& opt) {
  // The argument 4 means the output side here, while the weight packer for the same F(4,3) is
  // instantiated with the transformed side 6. winograd_int8_pack_weights<4> is the F(2,3) packer
  // and does not belong with this driver.
  return conv_int8_winograd::winograd_int8_forward<4>(padded, int32_sums, weights, thread_count,
                                                      opt);
}

int conv3x3s1_winograd23_int8_sse2(const Mat& padded,
                                   Mat& int32_sums,
                                   const Mat& weights,
                                   int thread_count,
                                   const NetOptions& opt) {
  // Pairs with weights packed by winograd_int8_pack_weights<4> in the 128-bit layout, under the
  // same thread count.
  return conv_int8_winograd::winograd_int8_forward<2>(padded, int32_sums, weights, thread_count,
                                                      opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
