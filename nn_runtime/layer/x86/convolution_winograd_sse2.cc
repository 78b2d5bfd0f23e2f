// The Winograd paths of the baseline level: the tiling rule, the weight
// transforms and the three forward drivers (layouts and contract:
// convolution_winograd.h; the kernels: convolution_winograd_sse2_kernels.cc).
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_winograd.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_transforms.h"
#include "nn_runtime/layer/x86/internal/worker_scratch.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace sse2 {

namespace {

using winograd::WgVec;

// Truncates toward zero, so 767 gives 764 and a negative x gives zero or a negative multiple of 4.
// The tile chooser relies on a later lower bound to catch those.
int wg_down4(int x) {
  return x / 4 * 4;
}
// Needs b > 0 and a + b - 1 within int. For example, 9 items in tiles of 4 give 3, and 0 items
// give 0.
int wg_ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

// The 2-D view of the slice (depth, channel) of a 4-D blocked Mat: one row
// per component, sharing the Mat's storage (which must outlive the view).
Mat wg_slice(const Mat& blocks, int depth, int channel) {
  // Channels are cstep floats apart, which may exceed their contents, while the depth slices
  // inside a channel follow each other without gaps. The size_t casts come before the products so
  // that large blobs do not overflow int.
  float* data = static_cast<float*>(blocks.data) + static_cast<size_t>(channel) * blocks.cstep +
                static_cast<size_t>(depth) * blocks.w * blocks.h;
  Mat view(blocks.w, data, 4u);
  view.dims = 2;
  view.h = blocks.h;
  view.cstep = static_cast<size_t>(blocks.w) * blocks.h;
  return view;
}

// The channels of a per-worker scratch: one per thread, and one for a count
// of 0 (which shapes the tiles as the default count does).
int wg_worker_channels(int threads) {
  return std::max(threads, 1);
}

// Transforms every 3x3 kernel of a block into the scratch, then regroups the results by frequency
// p into the order the multiply kernel reads. Nothing is returned: on bad input or failed
// allocation `out` is left released, so callers detect failure by an empty Mat.
template <typename Kind>
void wg_pack_weights(const Mat& weight_data,
                     Mat& out,
                     int K,
                     int M,
                     int m_tile,
                     int k_tile,
                     int threads) {
  // An output tile of m x m with a 3x3 kernel needs (m + 2) x (m + 2) points. F(6,3) thus has n =
  // 8 and P = 64.
  constexpr int n = Kind::kM + 2;
  constexpr int P = n * n;
  // Computed in 64 bits, since M * K * 9 can exceed int32 for large layers.
  const int64_t needed = static_cast<int64_t>(M) * K * 9;
  // Counts scalar floats: a packed element holds `packing` of them. The count uses the dimensions
  // rather than cstep, so channel padding is not mistaken for weights.
  const int64_t held = weight_data.data == nullptr
                           ? 0
                           : static_cast<int64_t>(weight_data.w) * weight_data.h * weight_data.d *
                                 weight_data.c * std::max(weight_data.packing, 1);
  // Tile sizes must be multiples of 4 so that each block starts on a channel divisible by 4 and
  // the groups of 2 and 1 can arise only in the last, short block.
  if (M < 1 || K < 1 || m_tile < 4 || k_tile < 4 || m_tile % 4 != 0 || k_tile % 4 != 0 ||
      weight_data.elemsize != 4u * static_cast<size_t>(std::max(weight_data.packing, 1)) ||
      held < needed) {
    vexa_log(kLogError, "winograd weights: %d x %d kernels need %lld fp32 weights, got %lld", M, K,
             static_cast<long long>(needed), static_cast<long long>(held));
    out.release();
    return;
  }
  const int blocks_m = wg_ceil_div(M, m_tile);
  const int blocks_k = wg_ceil_div(K, k_tile);
  // The kernel scratch, made before the weights: one channel per worker, of
  // which an output block's worker holds the block's transformed kernels.
  Mat scratch;
  scratch.create(m_tile * k_tile * P, 1, wg_worker_channels(threads), 4u, nullptr);
  // One row per frequency, one depth slice per input block and one channel per output block.
  // wg_forward checks for exactly this shape. A short edge block fills only the first len_m *
  // len_k floats of its rows.
  out.create(m_tile * k_tile, P, blocks_k, blocks_m, 4u, nullptr);
  if (out.empty() || scratch.empty()) {
    vexa_log(kLogError, "winograd weights: out of memory");
    out.release();
    return;
  }
  const float* g_all = static_cast<const float*>(weight_data.data);
  for (int ib = 0; ib < blocks_m; ib++) {
    const int i = ib * m_tile;
    // The last block takes what is left: M = 10 with m_tile = 8 gives blocks of 8 and 2.
    const int len_m = std::min(m_tile, M - i);
    // The block's worker's channel of the kernel scratch.
    float* u_all = static_cast<float*>(worker_channel(scratch, ReturnZero()).data);
    for (int kb = 0; kb < blocks_k; kb++) {
      const int k = kb * k_tile;
      const int len_k = std::min(k_tile, K - k);
      for (int ii = 0; ii < len_m; ii++) {
        for (int kk = 0; kk < len_k; kk++) {
          // Kernels are stored output channel first, then input channel, nine floats each in row
          // order. Kernel (2, 5) with K = 16 starts at float (2 * 16 + 5) * 9 = 333.
          const float* g = g_all + (static_cast<size_t>(i + ii) * K + k + kk) * 9;
          // The stride is len_k, not k_tile, so short blocks are dense in the scratch. The
          // regrouping loop below must index with the same stride.
          float* u = u_all + (static_cast<size_t>(ii) * len_k + kk) * P;
          // tmp = G g (n x 3), then U = tmp G^T at c x n + r.
          float tmp[n][3];
          for (int r = 0; r < n; r++) {
            for (int x = 0; x < 3; x++) {
              tmp[r][x] =
                  Kind::kG[r][0] * g[x] + Kind::kG[r][1] * g[3 + x] + Kind::kG[r][2] * g[6 + x];
            }
          }
          // The column is the outer index, so each column of U is contiguous. The output transform
          // reads v + c * n as a column, so the input transform, the weights and the output must
          // agree on this order.
          for (int c = 0; c < n; c++) {
            for (int r = 0; r < n; r++) {
              u[c * n + r] = tmp[r][0] * Kind::kG[c][0] + tmp[r][1] * Kind::kG[c][1] +
                             tmp[r][2] * Kind::kG[c][2];
            }
          }
        }
      }
      Mat slice = wg_slice(out, kb, ib);
      for (int p = 0; p < P; p++) {
        float* row = static_cast<float*>(slice.data) + static_cast<size_t>(p) * slice.w;
        int ii = 0;
        // ii carries on across the group sizes: len_m = 7 is split into a 4 at 0, a 2 at 4 and a 1
        // at 6. wg_output_block walks the accumulator in the same split, so the two must change
        // together.
        for (int s : {4, 2, 1}) {
          for (; ii + s <= len_m; ii += s) {
            for (int kk = 0; kk < len_k; kk++) {
              // Interleaves the s outputs of a group for each input channel. Channels before the
              // group fill ii * len_k floats, so with len_k = 8, ii = 4, s = 4, kk = 3 and l = 2
              // the value lands at 32 + 12 + 2 = 46.
              for (int l = 0; l < s; l++)
                row[ii * len_k + kk * s + l] =
                    u_all[(static_cast<size_t>(ii + l) * len_k + kk) * P + p];
            }
          }
        }
      }
    }
  }
}

// The output transform of one accumulator block into top: channel block at
// `i` of len_m channels, tiles j .. j + len_n - 1.
template <typename Kind>
void wg_output_block(const float* acc,
                     Mat& top,
                     const float* bias,
                     int i,
                     int len_m,
                     int j,
                     int len_n,
                     int tiles_w) {
  constexpr int m = Kind::kM;
  constexpr int n = m + 2;
  constexpr int P = n * n;
  const int outw = top.w, outh = top.h;
  const bool packed = top.packing == 4;
  // cstep counts elements, and an element of a packed blob is 4 floats, so the distance between
  // channels in floats is four times larger there.
  const size_t channel_floats = top.cstep * (packed ? 4 : 1);
  float* out = static_cast<float*>(top.data);
  int ii = 0;
  for (int s : {4, 2, 1}) {
    for (; ii + s <= len_m; ii += s) {
      // Each output channel before this group takes P * len_n floats, whatever group size it was
      // in, so the start depends on ii alone.
      const float* group = acc + static_cast<size_t>(ii) * P * len_n;
      for (int jj = 0; jj < len_n; jj++) {
        // Tiles are numbered row by row. With m = 4 and tiles_w = 5, tile 7 is in tile row 1,
        // column 2, so its corner is oy = 4, ox = 8.
        const int t = j + jj;
        const int oy = t / tiles_w * m;
        const int ox = t % tiles_w * m;
        // Tiles on the bottom and right edges may overhang the output. The transform still yields
        // m x m values, but only these rows and columns are stored: outw = 10 with m = 4 leaves 2
        // columns at ox = 8.
        const int rows = std::min(m, outh - oy);
        const int cols = std::min(m, outw - ox);
        if (s == 4) {
          // Loads the biases of four consecutive output channels, one per lane. A null bias adds
          // zero.
          const __m128 b = bias ? _mm_loadu_ps(bias + i + ii) : _mm_setzero_ps();
          WgVec v[P], tmp[m * n], y[m * m];
          // Within a group the data runs by frequency, then tile, then lane, so one load gathers
          // the same point of the same tile for four channels.
          for (int p = 0; p < P; p++)
            v[p].v = _mm_loadu_ps(group + (static_cast<size_t>(p) * len_n + jj) * 4);
          // Vertical per column c: tmp[q * n + c]; then horizontal per row q.
          for (int c = 0; c < n; c++)
            Kind::output_1d(v + c * n, 1, tmp + c, n);
          // All m rows are transformed even for a clipped tile; the clipping happens when storing.
          for (int q = 0; q < m; q++)
            Kind::output_1d(tmp + q * n, 1, y + q * m, 1);
          for (int q = 0; q < rows; q++) {
            for (int p = 0; p < cols; p++) {
              const __m128 value = _mm_add_ps(y[q * m + p].v, b);
              const size_t at = static_cast<size_t>(oy + q) * outw + ox + p;
              if (packed) {
                // i + ii is a multiple of 4 here, so the four lanes are exactly one packed channel
                // and can be stored together.
                _mm_storeu_ps(out + (i + ii) / 4 * channel_floats + at * 4, value);
              } else {
                // In an unpacked output the four lanes belong to four separate channels, so they
                // are scattered one float at a time.
                float lanes[4];
                _mm_storeu_ps(lanes, value);
                for (int l = 0; l < 4; l++)
                  out[(i + ii + l) * channel_floats + at] = lanes[l];
              }
            }
          }
          continue;
        }
        // Leftover channels, one at a time. A packed output has a channel count divisible by 4, as
        // are the tiles, so this path meets packing 1 only and channel_floats is plain cstep.
        for (int l = 0; l < s; l++) {
          const float b = bias ? bias[i + ii + l] : 0.f;
          float v[P], tmp[m * n], y[m * m];
          for (int p = 0; p < P; p++)
            v[p] = group[(static_cast<size_t>(p) * len_n + jj) * s + l];
          for (int c = 0; c < n; c++)
            Kind::output_1d(v + c * n, 1, tmp + c, n);
          for (int q = 0; q < m; q++)
            Kind::output_1d(tmp + q * n, 1, y + q * m, 1);
          for (int q = 0; q < rows; q++) {
            for (int p = 0; p < cols; p++) {
              out[(i + ii + l) * channel_floats + static_cast<size_t>(oy + q) * outw + ox + p] =
                  y[q * m + p] + b;
            }
          }
        }
      }
    }
  }
}

// Accepts fp32 with 1 or 4 lanes: elemsize must be 4 or 16 bytes to match. Other element types are
// refused because the code below reads raw floats.
bool wg_fp32_blob(const Mat& blob) {
  return !blob.empty() && (blob.packing == 1 || blob.packing == 4) &&
         blob.elemsize == 4u * static_cast<size_t>(blob.packing);
}

// Runs in two phases: all input tiles are transformed and packed into b_tiles, then each output
// block multiplies against them and is transformed back. The caller allocates top beforehand.
// Returns 0, -1 for arguments that do not fit, or -100 when an allocation fails.
template <typename Kind>
int wg_forward(const Mat& bottom,
               Mat& top,
               const Mat& weights,
               const Mat& bias_data,
               int m_tile,
               int n_tile,
               int k_tile,
               int thread_count,
               const NetOptions& opt,
               void (*transform_input)(const Mat&, Mat&, int, int, int, int)) {
  constexpr int m = Kind::kM;
  constexpr int P = (m + 2) * (m + 2);
  // No padding is added here: a 3x3 kernel at stride 1 loses one pixel on each side, so the input
  // must already be two larger than the output both ways.
  if (!wg_fp32_blob(bottom) || !wg_fp32_blob(top) || bottom.w != top.w + 2 ||
      bottom.h != top.h + 2) {
    vexa_log(kLogError, "winograd F(%d,3): input %d x %d does not fit output %d x %d", m, bottom.w,
             bottom.h, top.w, top.h);
    return -1;
  }
  const int outw = top.w, outh = top.h;
  // M and K count scalar channels, so packed and unpacked blobs are tiled alike.
  const int M = top.c * top.packing;
  const int K = bottom.c * bottom.packing;
  const int tiles_w = wg_ceil_div(outw, m);
  // Partial tiles count as whole ones: a 10 x 7 output with m = 4 has 3 * 2 = 6 tiles.
  const int N = tiles_w * wg_ceil_div(outh, m);
  const int blocks_m = wg_ceil_div(M, m_tile);
  const int blocks_n = wg_ceil_div(N, n_tile);
  const int blocks_k = wg_ceil_div(K, k_tile);
  // The weights must have been packed with the same m_tile and k_tile, as the blocks are addressed
  // by them. n_tile plays no part in the weights and may differ freely between runs.
  if (weights.dims != 4 || weights.w != m_tile * k_tile || weights.h != P ||
      weights.d != blocks_k || weights.c != blocks_m || weights.elemsize != 4u) {
    vexa_log(kLogError,
             "winograd F(%d,3): weights not blocked for %d outputs, %d inputs and tiles %d x %d", m,
             M, K, m_tile, k_tile);
    return -1;
  }
  // A null data pointer means no bias. Otherwise there must be a value for each of the M channels,
  // counting packed lanes.
  const float* bias = static_cast<const float*>(bias_data.data);
  if (bias && static_cast<int64_t>(bias_data.total()) * std::max(bias_data.packing, 1) < M) {
    vexa_log(kLogError, "winograd F(%d,3): %d bias values for %d outputs", m,
             static_cast<int>(bias_data.total()), M);
    return -1;
  }

  // Holds the whole transformed input, arranged like the weights: frequency rows, input blocks by
  // depth, tile blocks by channel. It is kept through the second phase because every output block
  // reads all of it.
  Mat b_tiles;
  b_tiles.create(n_tile * k_tile, P, blocks_k, blocks_n, 4u, opt.temp_alloc);
  // The input scratch: one blob for all blocks when several threads would
  // have fewer blocks than threads, else a channel per worker.
  const int workers = wg_worker_channels(thread_count);
  const bool shared = thread_count >= 2 && blocks_n * blocks_k < thread_count;
  Mat scratch;
  if (shared)
    scratch.create(n_tile * k_tile * P, 4u, opt.temp_alloc);
  else
    scratch.create(n_tile * k_tile * P, 1, workers, 4u, opt.temp_alloc);
  if (b_tiles.empty() || scratch.empty())
    return -100;
  // One flat index covers both block loops, with the input block running fastest: with blocks_k =
  // 3, b = 7 is tile block 2 and input block 1.
  for (int b = 0; b < blocks_n * blocks_k; b++) {
    const int jb = b / blocks_k, kb = b % blocks_k;
    const int j = jb * n_tile, k = kb * k_tile;
    const int len_n = std::min(N - j, n_tile);
    const int len_k = std::min(K - k, k_tile);
    Mat slice = shared ? scratch : worker_channel(scratch, ReturnZero());
    // The transform writes the block in its own order to the scratch, and the packing step then
    // reorders it into the slice of b_tiles. The scratch can be reused as soon as that is done.
    transform_input(bottom, slice, j, len_n, k, len_k);
    Mat packed = wg_slice(b_tiles, kb, jb);
    conv_pack_tile_sse2(slice, packed, P, len_n, len_k);
  }
  // Released before c_tile is created, so the two scratch blobs are not held at the same time.
  scratch.release();

  // The c_tile scratch, a channel per worker: an output block's sums.
  Mat c_tile;
  c_tile.create(n_tile * m_tile * P, 1, workers, 4u, opt.temp_alloc);
  if (c_tile.empty())
    return -100;
  for (int ib = 0; ib < blocks_m; ib++) {
    const int i = ib * m_tile;
    const int len_m = std::min(M - i, m_tile);
    float* acc_data = static_cast<float*>(worker_channel(c_tile, ReturnZero()).data);
    for (int j = 0; j < N; j += n_tile) {
      const int len_n = std::min(N - j, n_tile);
      // The sums over all input blocks must be complete before the output transform. This loop
      // does not clear acc_data; the kernel receives k, which tells the first block (k = 0) from
      // those that follow.
      for (int k = 0; k < K; k += k_tile) {
        const int len_k = std::min(K - k, k_tile);
        const Mat a = wg_slice(weights, k / k_tile, ib);
        const Mat packed = wg_slice(b_tiles, k / k_tile, j / n_tile);
        conv_gemm_tile_sse2(a, packed, acc_data, P, len_m, len_n, k, len_k);
      }
      // Called once per output and tile block, after the last input block, so the bias is added
      // exactly once.
      wg_output_block<Kind>(acc_data, top, bias, i, len_m, j, len_n, tiles_w);
    }
  }
  return 0;
}

// Passes N = 0 because the image size is not known when weights are packed. The chooser then
// leaves n_tile alone, and m_tile and k_tile do not depend on N.
template <typename Kind>
void wg_choose_and_pack(const Mat& weight_data, Mat& out, int K, int M, const NetOptions& opt) {
  int m_tile = 0, n_tile = 0, k_tile = 0;
  conv_choose_tiles_sse2(M, 0, K, &m_tile, &n_tile, &k_tile, opt.num_threads);
  wg_pack_weights<Kind>(weight_data, out, K, M, m_tile, k_tile, opt.num_threads);
}

// Derives the tile sizes again from the blobs instead of reading them from the weights. m_tile
// depends on the thread count and k_tile on m_tile, so thread_count must lead to the sizes used
// for packing, or wg_forward returns -1.
template <typename Kind>
int wg_choose_and_run(const Mat& bottom,
                      Mat& top,
                      const Mat& weights,
                      const Mat& bias_data,
                      int thread_count,
                      const NetOptions& opt,
                      void (*transform_input)(const Mat&, Mat&, int, int, int, int)) {
  constexpr int m = Kind::kM;
  const int M = top.c * top.packing;
  const int K = bottom.c * bottom.packing;
  const int N = wg_ceil_div(top.w, m) * wg_ceil_div(top.h, m);
  int m_tile = 0, n_tile = 4, k_tile = 0;
  conv_choose_tiles_sse2(M, N, K, &m_tile, &n_tile, &k_tile, thread_count);
  return wg_forward<Kind>(bottom, top, weights, bias_data, m_tile, n_tile, k_tile, thread_count,
                          opt, transform_input);
}

}  // namespace

// Picks the sizes in order: m_tile from the L2 size and threads, k_tile from what m_tile leaves,
// n_tile from both. m_tile and k_tile are multiples of the granule, which must be positive; n_tile
// is a multiple of 4 and is written only when N is at least 1.
void conv_choose_tiles_granular(const GemmCpuShape& cpu,
                                int granule,
                                int M,
                                int N,
                                int K,
                                int* m_tile,
                                int* n_tile,
                                int* k_tile,
                                int threads) {
  const int g = granule;
  auto down = [g](int x) { return x / g * g; };
  auto up = [g](int x) { return (x + g - 1) / g * g; };
  // A count of 0 stands for the CPU's default; a negative count ends up as 1 on the next line.
  if (threads == 0)
    threads = cpu.default_thread_count;
  threads = std::max(threads, 1);
  M = std::max(M, 1);
  K = std::max(K, 1);
  const int cores = std::max(cpu.physical_core_count, 1);
  const float L = static_cast<float>(static_cast<uint64_t>(std::max(cpu.l2_cache_size, 1)));

  // With a 1 MiB L2, sqrt(1048576 / 12) is about 295.6, which rounds down to 292 for a granule of
  // 4.
  int m_bound = down(static_cast<int>(std::sqrt(L * 0.083333336f)));
  if (m_bound < g)
    m_bound = g;
  // Bounded so that the products below stay within int32 on absurd inputs.
  const int64_t mmax64 = static_cast<int64_t>(std::min(cores, threads)) * m_bound;
  const int mmax = static_cast<int>(std::min<int64_t>(mmax64, 1 << 24));
  // Splits M evenly rather than into full blocks and a small rest. With 4 cores, 4 threads and a
  // bound of 292, mmax is 1168, so M = 256 stays one block of 256.
  int blocks = wg_ceil_div(M, mmax);
  int mt = std::min(up(wg_ceil_div(M, blocks)), mmax);
  // Divides that block among the threads: 256 over 4 threads gives 64. With fewer channels than
  // threads q is 0, and the 1 is rounded up to one granule.
  if (threads >= 2) {
    const int q = mt / threads;
    mt = std::min(up(q >= 1 ? q : 1), mt);
  }

  // The L2 size in fp32 values: 1 MiB holds 262144.
  const float H = L * 0.25f;
  // Continuing the example, sqrt(262144) - 64 = 448. A large mt can make the difference negative,
  // which the next test raises to one granule.
  int k_bound = down(static_cast<int>(std::sqrt(H) - static_cast<float>(mt)));
  if (k_bound < g)
    k_bound = g;
  // Evens out the input blocks as for M: K = 500 with a bound of 448 gives 2 blocks, and 250
  // rounds up to 252.
  blocks = wg_ceil_div(K, k_bound);
  const int kt = std::min(up(wg_ceil_div(K, blocks)), k_bound);
  *m_tile = mt;
  *k_tile = kt;
  if (N < 1)
    return;

  // Largest n for which mt * kt + n * (mt + kt) stays within H, that is, one tile of each of the
  // three matrices. For mt = 64 and kt = 256 this is (262144 - 16384) / 320 = 768.
  int n_bound =
      wg_down4(static_cast<int>((H - static_cast<float>(mt * kt)) / static_cast<float>(mt + kt)));
  // Also catches zero and negative results, when the weight tile alone fills H.
  if (n_bound < 5)
    n_bound = 4;
  // Unsigned arithmetic keeps the rounding sums from overflowing for N near the int maximum.
  const uint32_t un = static_cast<uint32_t>(N);
  const uint32_t ub = static_cast<uint32_t>(n_bound);
  const uint32_t n_blocks = (un + ub - 1) / ub;
  // Even split, rounded up to 4: N = 1001 with a bound of 768 gives 2 blocks of 501, so 504.
  const uint32_t shared = ((un + n_blocks - 1) / n_blocks + 3) & ~3u;
  *n_tile = static_cast<int>(std::min(shared, ub));
}

void conv_choose_tiles_for(const GemmCpuShape& cpu,
                           int M,
                           int N,
                           int K,
                           int* m_tile,
                           int* n_tile,
                           int* k_tile,
                           int threads) {
  // A granule of 4 matches the widest channel group of the packing and output loops at this level.
  conv_choose_tiles_granular(cpu, 4, M, N, K, m_tile, n_tile, k_tile, threads);
}

void conv_choose_tiles_sse2(int M,
                            int N,
                            int K,
                            int* m_tile,
                            int* n_tile,
                            int* k_tile,
                            int threads) {
  // Packing and forward both take the CPU shape from here, so for equal thread counts they arrive
  // at the same m_tile and k_tile.
  conv_choose_tiles_for(gemm_cpu_shape(), M, N, K, m_tile, n_tile, k_tile, threads);
}

void conv3x3s1_winograd23_pack_weights(const Mat& weight_data,
                                       Mat& out,
                                       int K,
                                       int M,
                                       const NetOptions& opt) {
  wg_choose_and_pack<winograd::F23>(weight_data, out, K, M, opt);
}

void conv3x3s1_winograd43_pack_weights(const Mat& weight_data,
                                       Mat& out,
                                       int K,
                                       int M,
                                       const NetOptions& opt) {
  wg_choose_and_pack<winograd::F43>(weight_data, out, K, M, opt);
}

void conv3x3s1_winograd63_pack_weights(const Mat& weight_data,
                                       Mat& out,
                                       int K,
                                       int M,
                                       const NetOptions& opt) {
  wg_choose_and_pack<winograd::F63>(weight_data, out, K, M, opt);
}

// Takes weights from the F(2,3) packer only. The other variants have a different number of
// frequency rows, which wg_forward detects and answers with -1.
int conv3x3s1_winograd23_sse2(const Mat& bottom,
                              Mat& top,
                              const Mat& weights,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt) {
  return wg_choose_and_run<winograd::F23>(bottom, top, weights, bias_data, thread_count, opt,
                                          conv_winograd_f23_input_sse2);
}

int conv3x3s1_winograd43_sse2(const Mat& bottom,
                              Mat& top,
                              const Mat& weights,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt) {
  return wg_choose_and_run<winograd::F43>(bottom, top, weights, bias_data, thread_count, opt,
                                          conv_winograd_f43_input_sse2);
}

int conv3x3s1_winograd63_sse2(const Mat& bottom,
                              Mat& top,
                              const Mat& weights,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt) {
  return wg_choose_and_run<winograd::F63>(bottom, top, weights, bias_data, thread_count, opt,
                                          conv_winograd_f63_input_sse2);
}

// Packs with tile sizes given by the caller, for use with conv3x3s1_winograd_forward_tiled and the
// same m_tile and k_tile. Bad sizes leave `out` released.
void conv3x3s1_winograd_pack_weights_tiled(WinogradTile tile,
                                           const Mat& weight_data,
                                           Mat& out,
                                           int K,
                                           int M,
                                           int m_tile,
                                           int k_tile) {
  switch (tile) {
    case WinogradTile::kF23:
      return wg_pack_weights<winograd::F23>(weight_data, out, K, M, m_tile, k_tile, 1);
    case WinogradTile::kF43:
      return wg_pack_weights<winograd::F43>(weight_data, out, K, M, m_tile, k_tile, 1);
    case WinogradTile::kF63:
      return wg_pack_weights<winograd::F63>(weight_data, out, K, M, m_tile, k_tile, 1);
  }
}

int conv3x3s1_winograd_forward_tiled(WinogradTile tile,
                                     const Mat& bottom,
                                     Mat& top,
                                     const Mat& weights,
                                     const Mat& bias_data,
                                     int m_tile,
                                     int n_tile,
                                     int k_tile,
                                     const NetOptions& opt) {
  // Checked here because wg_forward divides by the tile sizes without testing them. The lower
  // bound is needed besides the remainder, since 0 and -4 are also multiples of 4.
  if (m_tile < 4 || n_tile < 4 || k_tile < 4 || m_tile % 4 || n_tile % 4 || k_tile % 4) {
    vexa_log(kLogError, "winograd: tile sizes %d %d %d are not multiples of 4", m_tile, n_tile,
             k_tile);
    return -1;
  }
  switch (tile) {
    case WinogradTile::kF23:
      return wg_forward<winograd::F23>(bottom, top, weights, bias_data, m_tile, n_tile, k_tile,
                                       opt.num_threads, opt, conv_winograd_f23_input_sse2);
    case WinogradTile::kF43:
      return wg_forward<winograd::F43>(bottom, top, weights, bias_data, m_tile, n_tile, k_tile,
                                       opt.num_threads, opt, conv_winograd_f43_input_sse2);
    case WinogradTile::kF63:
      return wg_forward<winograd::F63>(bottom, top, weights, bias_data, m_tile, n_tile, k_tile,
                                       opt.num_threads, opt, conv_winograd_f63_input_sse2);
  }
  // Reached only for a tile value outside the three cases.
  return -1;
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
