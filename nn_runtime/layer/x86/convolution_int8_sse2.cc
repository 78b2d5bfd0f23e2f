// The int8 convolution of the baseline class: the tiling rules, the weight
// layouts, the im2col unfolding and gemm, and the packed direct kernel
// (convolution_int8.h). The Winograd kinds are in
// convolution_int8_winograd_sse2.cc.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/internal/convolution_int8_kernels.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace conv_int8 {
namespace {

int down4(int x) {
  return x / 4 * 4;
}
int up4(int x) {
  return (x + 3) / 4 * 4;
}
int ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

// The thread split shared by both rules: about m_tile / threads rows per
// thread, a multiple of 4.
int split_for_threads(int m_tile, int threads) {
  if (threads < 2)
    return m_tile;
  const int q = m_tile / threads;
  const int r = ((q >= 2 ? q : 1) + 3) & 0x7FFFFFFC;
  return std::min(r, m_tile);
}

// N shared evenly among the blocks n_bound allows, rounded up to 4.
int share_n(int N, int n_bound) {
  const uint32_t un = static_cast<uint32_t>(N);
  const uint32_t ub = static_cast<uint32_t>(n_bound);
  const uint32_t blocks = (un + ub - 1) / ub;
  const uint32_t shared = ((un + blocks - 1) / blocks + 3) & ~3u;
  return static_cast<int>(std::min(shared, ub));
}

// The smallest tile is 4 wide, whatever the budget leaves.
int tile_bound_at_least_4(int bound) {
  return bound < 5 ? 4 : bound;
}

// The row tile of both rules: at most m_bound rows for each core in use
// (and 2^24 in all) per block, M shared evenly among the blocks and rounded
// up to 4, then split for the threads.
int int8_rows_tile(int M, int m_bound, int cores, int threads) {
  const int mmax =
      static_cast<int>(std::min<int64_t>(int64_t{std::min(cores, threads)} * m_bound, 1 << 24));
  const int blocks = ceil_div(M, mmax);
  return split_for_threads(std::min(up4(ceil_div(M, blocks)), mmax), threads);
}

// K shared evenly among the blocks k_bound allows, rounded up to 4.
int int8_depth_tile(int K, int k_bound) {
  const int blocks = ceil_div(K, k_bound);
  return std::min(up4(ceil_div(K, blocks)), k_bound);
}

// The column tile: as many columns of `per_column` as the budget holds
// beside the block's weights (4 when they fill it), shared evenly over N.
int int8_columns_tile(int N, int64_t budget, int64_t weights, int64_t per_column) {
  const int n_bound = weights >= budget ? 4 : static_cast<int>((budget - weights) / per_column);
  return share_n(N, tile_bound_at_least_4(down4(n_bound)));
}

// The row group (r0, g) of row r among `count` rows (4s, then 2, then 1).
void row_group(int r, int count, int* r0, int* g) {
  const int fours = count / 4 * 4;
  if (r < fours) {
    *r0 = r / 4 * 4;
    *g = 4;
    return;
  }
  *r0 = fours;
  if (count - fours >= 2) {
    if (r < fours + 2) {
      *g = 2;
      return;
    }
    *r0 = fours + 2;
  }
  *g = 1;
}

// The offset of value kk of member i in a paired group of g members.
int pair_offset(int kk, int i, int g, int k_count) {
  if (kk < k_count / 2 * 2)
    return (kk / 2) * 2 * g + 2 * i + kk % 2;
  return (k_count / 2) * 2 * g + i;
}

// The A tile of rows `rows` (len_m) and reduced values (len_k): value(r, kk)
// gives the weight; T the element type.
template <typename T, typename Value>
void fill_a_tile(T* tile, int len_m, int len_k, Value value) {
  for (int r = 0; r < len_m; r++) {
    int r0 = 0, g = 1;
    row_group(r, len_m, &r0, &g);
    T* group = tile + static_cast<size_t>(r0) * len_k;
    for (int kk = 0; kk < len_k; kk++)
      group[pair_offset(kk, r - r0, g, len_k)] = value(r, kk);
  }
}

// ------------------------------------------------------------- im2col

// The byte offsets of reduced values k .. k + len_k - 1 from an output
// pixel's input position (channel 0, row oy · stride_h, column ox ·
// stride_w) in a padded input of packing e and width W.
std::vector<int64_t> reduced_offsets(const Mat& bottom,
                                     int k,
                                     int len_k,
                                     int kernel_w,
                                     int kernel_h,
                                     int dilation_w,
                                     int dilation_h) {
  const int area = kernel_w * kernel_h;
  const int e = bottom.packing;
  const int64_t W = bottom.w;
  const int64_t cstep_bytes = static_cast<int64_t>(bottom.cstep) * e;
  std::vector<int64_t> offsets(static_cast<size_t>(len_k));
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
  return offsets;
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
  const std::vector<int64_t> offsets =
      reduced_offsets(bottom, k, len_k, kernel_w, kernel_h, dilation_w, dilation_h);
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

template <int kSize, int kStride>
void im2col_fixed(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  const int outw = (bottom.w - kSize) / kStride + 1;
  im2col_fill(bottom, static_cast<int8_t*>(tile.data), j, len_n, k, len_k, kSize, kSize, 1, 1,
              kStride, kStride, outw);
}

// ------------------------------------------------------------- gemm

// Stores an R × G block of sums (acc lanes: row r, column 4v + l) at
// dst[r · row_step + c · column_step].
template <int R, int G>
void store_block(const __m128i (&acc)[R][(G + 3) / 4],
                 int32_t* dst,
                 ptrdiff_t row_step,
                 ptrdiff_t column_step) {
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
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8),
                     _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8));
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

  template <int R, int G>
  void run() {
    __m128i acc[R][(G + 3) / 4];
    if (first) {
      for (auto& row : acc)
        for (__m128i& v : row)
          v = _mm_setzero_si128();
    } else {
      load_block<R, G>(acc, partial);
    }
    pair_block<int16_t, int16_t, R, G>(a, b, len_k, acc);
    if (last)
      store_block<R, G>(acc, out, row_step, column_step);
    else
      store_block<R, G>(acc, partial, G, 1);
  }
};

// ------------------------------------------------------------- packed direct

// The byte of (output lane j, input lane l) in a weight element of an
// output group of a and an input group of b.
int packed_weight_index(int a, int b, int j, int l) {
  if (a == 4) {
    if (b == 8)
      return (l / 2) * 8 + j * 2 + l % 2;
    return b == 2 ? j * 2 + l : j;
  }
  if (a == 2) {
    if (b == 8)
      return j * 8 + l;
    return b == 2 ? l * 2 + j : j;
  }
  return l;
}

int packed_group_count(int n) {
  return n / 4 + (n % 4) / 2 + n % 2;
}

// ------------------------------------------------------------- weights

// U = G g Gᵀ of one 3x3 kernel, position c · n + r (r from the kernel rows).
template <int n>
void winograd_int8_kernel_transform(const int8_t* g, const int (&G)[n][3], int16_t* U) {
  int tmp[n][3];
  for (int r = 0; r < n; r++)
    for (int x = 0; x < 3; x++)
      tmp[r][x] = G[r][0] * g[x] + G[r][1] * g[3 + x] + G[r][2] * g[6 + x];
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++)
      U[c * n + r] =
          static_cast<int16_t>(tmp[r][0] * G[c][0] + tmp[r][1] * G[c][1] + tmp[r][2] * G[c][2]);
}

template <int n>
void winograd_int8_pack_weights(const Mat& weight_data,
                                Mat& out,
                                int M,
                                int K_in,
                                int threads,
                                const GemmCpuShape& cpu,
                                const int (&G)[n][3],
                                size_t elemsize) {
  constexpr int P = n * n;
  out.release();
  int m_tile = 0, n_tile = 0, k_tile = 0;
  conv_int8_winograd_choose_tiles_for(cpu, M, 0, K_in, &m_tile, &n_tile, &k_tile, threads);
  const int blocks_m = ceil_div(M, m_tile);
  const int blocks_k = ceil_div(K_in, k_tile);
  if (weight_data.empty() || weight_data.total() < static_cast<size_t>(M) * K_in * 9)
    return;
  out.create(m_tile * k_tile, P, blocks_k, blocks_m, elemsize, nullptr);
  if (out.empty())
    return;
  std::vector<int16_t> U(static_cast<size_t>(m_tile) * k_tile * P);
  const int8_t* w = static_cast<const int8_t*>(weight_data.data);
  for (int ib = 0; ib < blocks_m; ib++) {
    const int i = ib * m_tile;
    const int len_m = std::min(M - i, m_tile);
    for (int kb = 0; kb < blocks_k; kb++) {
      const int k = kb * k_tile;
      const int len_k = std::min(K_in - k, k_tile);
      for (int r = 0; r < len_m; r++)
        for (int kk = 0; kk < len_k; kk++)
          winograd_int8_kernel_transform<n>(w + (static_cast<size_t>(i + r) * K_in + k + kk) * 9, G,
                                            U.data() + (static_cast<size_t>(r) * len_k + kk) * P);
      for (int p = 0; p < P; p++) {
        int16_t* row =
            reinterpret_cast<int16_t*>(static_cast<unsigned char*>(out.data) +
                                       (out.cstep * ib + static_cast<size_t>(out.w) * out.h * kb +
                                        static_cast<size_t>(out.w) * p) *
                                           out.elemsize);
        fill_a_tile(row, len_m, len_k, [&](int rr, int kk) {
          return U[(static_cast<size_t>(rr) * len_k + kk) * P + p];
        });
      }
    }
  }
}

// G of F(2,3) at twice the real transform, G of F(4,3) at 24 times with its
// last row at a quarter of that (the forward multiplies those terms by 4).
const int kInt8G23[4][3] = {{2, 0, 0}, {1, 1, 1}, {1, -1, 1}, {0, 0, 2}};
const int kInt8G43[6][3] = {{6, 0, 0}, {-4, -4, -4}, {-4, 4, -4}, {1, 2, 4}, {1, -2, 4}, {0, 0, 6}};

}  // namespace
}  // namespace conv_int8

void conv_int8_winograd_choose_tiles_for(const GemmCpuShape& cpu,
                                         int M,
                                         int N,
                                         int K,
                                         int* m_tile,
                                         int* n_tile,
                                         int* k_tile,
                                         int threads) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  if (threads == 0)
    threads = cpu.default_thread_count;
  threads = std::max(threads, 1);
  M = std::max(M, 1);
  K = std::max(K, 1);
  const int cores = std::max(cpu.physical_core_count, 1);
  // The budget in 16-bit values.
  const int B = std::max(cpu.l2_cache_size, 2) / 2;
  const float X = static_cast<float>(B);

  const int m_bound = tile_bound_at_least_4(down4(static_cast<int>(std::sqrt(X * 0.33333334f))));
  const int mt = int8_rows_tile(M, m_bound, cores, threads);
  const int k_bound =
      tile_bound_at_least_4(down4(static_cast<int>(std::sqrt(X) - static_cast<float>(mt))));
  const int kt = int8_depth_tile(K, k_bound);
  *m_tile = mt;
  *k_tile = kt;
  if (N < 1)
    return;
  *n_tile = int8_columns_tile(N, B, int64_t{mt} * kt, kt + 2 * int64_t{mt});
}

void conv_int8_choose_tiles_for(const GemmCpuShape& cpu,
                                int M,
                                int N,
                                int K,
                                int* m_tile,
                                int* n_tile,
                                int* k_tile,
                                int threads) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  if (threads == 0)
    threads = cpu.default_thread_count;
  threads = std::max(threads, 1);
  M = std::max(M, 1);
  K = std::max(K, 1);
  const int cores = std::max(cpu.physical_core_count, 1);
  const int L = std::max(cpu.l2_cache_size, 1);

  const int kt = int8_depth_tile(K, tile_bound_at_least_4(down4(L / 8 - 2)));
  const int b16 = (M + 15) / 16;
  const int mt = int8_rows_tile(M, tile_bound_at_least_4(up4(ceil_div(M, b16))), cores, threads);
  *m_tile = mt;
  *k_tile = kt;
  if (N < 1)
    return;
  // Bytes: the int8 weights, the int8 columns and, when K is cut, the
  // int32 partial sums of a block.
  *n_tile = int8_columns_tile(N, L, int64_t{mt} * kt, kt + (kt < K ? 4 * int64_t{mt} : 0));
}

void conv_int8_winograd_choose_tiles_sse2(int M,
                                          int N,
                                          int K,
                                          int* m_tile,
                                          int* n_tile,
                                          int* k_tile,
                                          int threads) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  conv_int8_winograd_choose_tiles_for(gemm_cpu_shape(), M, N, K, m_tile, n_tile, k_tile, threads);
}

void conv_int8_choose_tiles_sse2(int M,
                                 int N,
                                 int K,
                                 int* m_tile,
                                 int* n_tile,
                                 int* k_tile,
                                 int threads) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  conv_int8_choose_tiles_for(gemm_cpu_shape(), M, N, K, m_tile, n_tile, k_tile, threads);
}

void conv3x3s1_winograd_int8_pack_weights_for(const GemmCpuShape& cpu,
                                              bool f43,
                                              const Mat& weight_data,
                                              Mat& out,
                                              int M,
                                              int K_in,
                                              int threads) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  if (f43)
    winograd_int8_pack_weights<6>(weight_data, out, M, K_in, threads, cpu, kInt8G43, 4u);
  else
    winograd_int8_pack_weights<4>(weight_data, out, M, K_in, threads, cpu, kInt8G23, 2u);
}

void conv3x3s1_winograd23_int8_pack_weights(const Mat& weight_data,
                                            Mat& out,
                                            int M,
                                            int K_in,
                                            int threads) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  winograd_int8_pack_weights<4>(weight_data, out, M, K_in, threads, gemm_cpu_shape(), kInt8G23, 2u);
}

void conv3x3s1_winograd43_int8_pack_weights(const Mat& weight_data,
                                            Mat& out,
                                            int M,
                                            int K_in,
                                            int threads) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  winograd_int8_pack_weights<6>(weight_data, out, M, K_in, threads, gemm_cpu_shape(), kInt8G43, 4u);
}

void conv_im2col_gemm_int8_pack_weights_for(const GemmCpuShape& cpu,
                                            const Mat& weight_data,
                                            Mat& out,
                                            int M,
                                            int K_in,
                                            int kernel_area,
                                            bool pack8,
                                            int threads) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  out.release();
  const int K = kernel_area * K_in;
  if (weight_data.empty() || weight_data.total() < static_cast<size_t>(M) * K)
    return;
  int m_tile = 0, n_tile = 0, k_tile = 0;
  conv_int8_choose_tiles_for(cpu, M, 0, K, &m_tile, &n_tile, &k_tile, threads);
  if (pack8)
    k_tile = (k_tile + 7) / 8 * 8;
  const int blocks_m = ceil_div(M, m_tile);
  const int blocks_k = ceil_div(K, k_tile);
  // The source of K index κ within an output channel's weights.
  std::vector<int> source(static_cast<size_t>(K));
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
      fill_a_tile(tile, len_m, len_k, [&](int r, int kk) {
        return w[static_cast<size_t>(i + r) * K + source[k + kk]];
      });
    }
  }
}

void conv_im2col_gemm_int8_pack_weights(const Mat& weight_data,
                                        Mat& out,
                                        int M,
                                        int K_in,
                                        int kernel_area,
                                        bool pack8,
                                        int threads) {
  conv_im2col_gemm_int8_pack_weights_for(gemm_cpu_shape(), weight_data, out, M, K_in, kernel_area,
                                         pack8, threads);
}

void conv_packed_int8_pack_weights(const Mat& weight_data,
                                   Mat& out,
                                   int M,
                                   int K_in,
                                   int kernel_area) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  out.release();
  if (weight_data.empty() || weight_data.total() < static_cast<size_t>(M) * K_in * kernel_area)
    return;
  const int a = M >= 4 ? 4 : (M >= 2 ? 2 : 1);
  const int b = K_in >= 8 ? 8 : (K_in >= 2 ? 2 : 1);
  out.create(kernel_area, K_in / 8 + (K_in % 8) / 2 + K_in % 2, packed_group_count(M),
             static_cast<size_t>(a) * b, a * b, nullptr);
  if (out.empty())
    return;
  const int8_t* w = static_cast<const int8_t*>(weight_data.data);
  int L = 0;
  while (L < M) {
    const int og = M - L >= 4 ? 4 : (M - L >= 2 ? 2 : 1);
    int8_t* dst = static_cast<int8_t*>(out.data) +
                  out.cstep * out.elemsize * static_cast<size_t>(packed_group_count(L));
    int q = 0;
    while (q < K_in) {
      const int ig = K_in - q >= 8 ? 8 : (K_in - q >= 2 ? 2 : 1);
      for (int t = 0; t < kernel_area; t++) {
        for (int j = 0; j < og; j++)
          for (int l = 0; l < ig; l++)
            dst[packed_weight_index(og, ig, j, l)] =
                w[(static_cast<size_t>(L + j) * K_in + q + l) * kernel_area + t];
        dst += og * ig;
      }
      q += ig;
    }
    L += og;
  }
}

// ------------------------------------------------------------- im2col

void conv_int8_im2col_k1s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  im2col_fixed<1, 2>(bottom, tile, j, len_n, k, len_k);
}
void conv_int8_im2col_k3s1(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  im2col_fixed<3, 1>(bottom, tile, j, len_n, k, len_k);
}
void conv_int8_im2col_k3s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  im2col_fixed<3, 2>(bottom, tile, j, len_n, k, len_k);
}
void conv_int8_im2col_k5s1(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  im2col_fixed<5, 1>(bottom, tile, j, len_n, k, len_k);
}
void conv_int8_im2col_k5s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  im2col_fixed<5, 2>(bottom, tile, j, len_n, k, len_k);
}
void conv_int8_im2col_k7s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k) {
  using namespace conv_int8;  // NOLINT(build/namespaces)
  im2col_fixed<7, 2>(bottom, tile, j, len_n, k, len_k);
}

// ------------------------------------------------------------- drivers

int conv_im2col_gemm_int8_for(const GemmCpuShape& cpu,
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
  using namespace conv_int8;  // NOLINT(build/namespaces)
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
  conv_int8_choose_tiles_for(cpu, M, N, K, &m_tile, &n_tile, &k_tile, thread_count);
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
    const int len_n = std::min(N - j, n_tile), len_k = std::min(K - k, k_tile);
    Mat tile = b_tiles;
    tile.data = static_cast<int8_t*>(b_tiles.data) + b_tiles.cstep * jb +
                static_cast<size_t>(b_tiles.w) * kb;
    const bool dense = dilation_w == 1 && dilation_h == 1;
    if (kernel_w == 1 && kernel_h == 1 && stride_w == 2 && stride_h == 2)
      conv_int8_im2col_k1s2(padded, tile, j, len_n, k, len_k);
    else if (dense && kernel_w == 3 && kernel_h == 3 && stride_w == 1 && stride_h == 1)
      conv_int8_im2col_k3s1(padded, tile, j, len_n, k, len_k);
    else if (dense && kernel_w == 3 && kernel_h == 3 && stride_w == 2 && stride_h == 2)
      conv_int8_im2col_k3s2(padded, tile, j, len_n, k, len_k);
    else if (dense && kernel_w == 5 && kernel_h == 5 && stride_w == 1 && stride_h == 1)
      conv_int8_im2col_k5s1(padded, tile, j, len_n, k, len_k);
    else if (dense && kernel_w == 5 && kernel_h == 5 && stride_w == 2 && stride_h == 2)
      conv_int8_im2col_k5s2(padded, tile, j, len_n, k, len_k);
    else if (dense && kernel_w == 7 && kernel_h == 7 && stride_w == 2 && stride_h == 2)
      conv_int8_im2col_k7s2(padded, tile, j, len_n, k, len_k);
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
    const int len_m = std::min(M - i, m_tile);
    for (int jb = 0; jb < blocks_n; jb++) {
      const int j = jb * n_tile;
      const int len_n = std::min(N - j, n_tile);
      for (int kb = 0; kb < blocks_k; kb++) {
        const int k = kb * k_tile;
        const int len_k = std::min(K - k, k_tile);
        const int16_t* A = static_cast<const int16_t*>(a16.data) + a16.cstep * ib +
                           static_cast<size_t>(a16.w) * kb;
        const int16_t* B = static_cast<const int16_t*>(b16.data) + b16.cstep * jb +
                           static_cast<size_t>(b16.w) * kb;
        for_row_groups(len_m, [&](int ii, int R) {
          for_column_groups(len_n, [&](int jj, int G) {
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
            if (out_pack == 4) {
              block.out = sums + ((ch / 4) * cstep + pixel) * 4 + ch % 4;
              block.row_step = 1;
              block.column_step = 4;
            } else {
              block.out = sums + ch * cstep + pixel;
              block.row_step = static_cast<ptrdiff_t>(cstep);
              block.column_step = 1;
            }
            dispatch_block(R, G, block);
          });
        });
      }
    }
  }
  return 0;
}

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
  return conv_im2col_gemm_int8_for(gemm_cpu_shape(), padded, int32_sums, weights, kernel_w,
                                   kernel_h, dilation_w, dilation_h, stride_w, stride_h,
                                   thread_count, opt);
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
  using namespace conv_int8;  // NOLINT(build/namespaces)
  (void)opt;
  const int outw = int32_sums.w;
  const int outh = int32_sums.h;
  const int po = int32_sums.packing;
  const int pi = padded.packing;
  const int C_out = int32_sums.c * po;
  const int C_in = padded.c * pi;
  const int area = kernel_w * kernel_h;
  const int a = C_out >= 4 ? 4 : (C_out >= 2 ? 2 : 1);
  const int b = C_in >= 8 ? 8 : (C_in >= 2 ? 2 : 1);
  if ((pi != 1 && pi != 8) || (po != 1 && po != 4) || padded.elemsize != 1u * pi ||
      int32_sums.elemsize != 4u * po || weights.elemsize != static_cast<size_t>(a) * b ||
      weights.w != area || weights.c != packed_group_count(C_out) ||
      (padded.w - 1 - (kernel_w - 1) * dilation_w) / stride_w + 1 < outw ||
      (padded.h - 1 - (kernel_h - 1) * dilation_h) / stride_h + 1 < outh) {
    vexa_log(kLogError, "int8 packed convolution: blobs or weights do not fit together");
    return -1;
  }
  const int64_t w = padded.w;
  std::vector<int64_t> offsets(static_cast<size_t>(area));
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
    const int og = C_out - L >= 4 ? 4 : (C_out - L >= 2 ? 2 : 1);
    const int8_t* wchannel = static_cast<const int8_t*>(weights.data) +
                             weights.cstep * weights.elemsize * packed_group_count(L);
    for (int p0 = 0; p0 < N; p0 += 4) {
      const int np = std::min(4, N - p0);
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
            const __m128i wv[4] = {_mm_srai_epi16(_mm_unpacklo_epi8(w01, w01), 8),
                                   _mm_srai_epi16(_mm_unpackhi_epi8(w01, w01), 8),
                                   _mm_srai_epi16(_mm_unpacklo_epi8(w23, w23), 8),
                                   _mm_srai_epi16(_mm_unpackhi_epi8(w23, w23), 8)};
            for (int n = 0; n < np; n++) {
              const __m128i xv = load_i16(x[n], 8);
              for (int pair = 0; pair < 4; pair++)
                acc[n] = _mm_add_epi32(acc[n], _mm_madd_epi16(broadcast_lane(xv, pair), wv[pair]));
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

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
