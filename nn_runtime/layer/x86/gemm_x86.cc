// Gemm, SSE2 (the baseline): row blocks 4, 2, 1; product rounded, then added.
// Also the tile sizes, which every level shares.
#include "nn_runtime/layer/x86/gemm_x86.h"

#include <xmmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/internal/gemm_pipeline.h"
#include "nn_runtime/layer/x86/internal/gemm_tiles.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {

namespace {

// x floored to a multiple of q, at least q.
int gemm_floor_to(int x, int q) {
  // With q = 4, 147 gives 144 and 3 gives 4. The lower bound matters because gemm_tile_sizes
  // divides by the result.
  return std::max(x / q * q, q);
}

// x rounded up to a multiple of q; absurd overrides saturate instead of
// overflowing.
int gemm_round_up(int64_t x, int q) {
  const int64_t up = (x + q - 1) / q * q;
  // The cap is itself floored to q, so a saturated result is still a multiple: for q = 4 it is
  // 1073741820.
  return static_cast<int>(std::min<int64_t>(up, INT_MAX / 2 / q * q));
}

// Both arguments must be positive; gemm_tile_sizes tests each size before it calls. For 300 in
// tiles of 144 this is 443 / 144 = 3.
int gemm_ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

}  // namespace

// Keeps the machine queries apart from gemm_tile_sizes, whose result then depends on its arguments
// alone.
GemmCpuShape gemm_cpu_shape() {
  return {cpu_l2_cache_size(), cpu_physical_core_count(), cpu_default_thread_count()};
}

// Sizes start from the L2 cache, shrink so that the tiles of a dimension come out nearly even, and
// give way to positive overrides last. TILE_M and TILE_K end as multiples of v and TILE_N of 4. A
// dimension passed as 0 is unknown and keeps its cache-derived size.
void gemm_tile_sizes(int v,
                     const GemmCpuShape& cpu,
                     int M,
                     int N,
                     int K,
                     int fixed_TILE_M,
                     int fixed_TILE_N,
                     int fixed_TILE_K,
                     int threads,
                     int& TILE_M,
                     int& TILE_N,
                     int& TILE_K) {
  const int T = threads > 0 ? threads : std::max(cpu.default_thread_count, 1);
  const float L = static_cast<float>(cpu.l2_cache_size);
  // Three square tiles of s × s floats take 12 × s × s bytes, hence the factor of one twelfth. A
  // cache of 262144 bytes gives s = 147, so 144 for v = 4.
  const int s = static_cast<int>(std::sqrt(L * 0.083333336f));
  TILE_M = gemm_floor_to(s, v);
  TILE_K = TILE_M;
  TILE_N = gemm_floor_to(s, 4);
  if (K > 0) {
    const int nK = gemm_ceil_div(K, TILE_K);
    // Evens out the tiles: K = 300 with TILE_K 144 needs three, so TILE_K becomes 100 rather than
    // leaving 144, 144 and 12.
    TILE_K = std::min(TILE_K, gemm_round_up(gemm_ceil_div(K, nK), v));
    if (nK == 1) {
      // When K fits one tile, the room it leaves goes to M and N. L / 8 floats are half the cache
      // in bytes: with 262144 bytes and TILE_K 64, s2 is 512, and a 512 × 64 tile takes 131072
      // bytes.
      const int s2 = static_cast<int>((L * 0.125f) / static_cast<float>(TILE_K));
      TILE_M = gemm_floor_to(s2, v);
      TILE_N = gemm_floor_to(s2, 4);
    }
  }
  const int64_t cores = std::max(std::min(cpu.physical_core_count, T), 1);
  // TILE_M first grows to a total for all cores in use, is evened out over M, and is then divided
  // by T below. The product is 64-bit because cores is, and the cap stays a multiple of v.
  const int M_total = static_cast<int>(std::min<int64_t>(TILE_M * cores, INT_MAX / 2 / v * v));
  if (M > 0) {
    const int nM = gemm_ceil_div(M, M_total);
    TILE_M = std::min(M_total, gemm_round_up(gemm_ceil_div(M, nM), v));
  } else {
    TILE_M = M_total;
  }
  if (N > 0) {
    const int nN = gemm_ceil_div(N, TILE_N);
    TILE_N = std::min(TILE_N, gemm_round_up(gemm_ceil_div(N, nN), 4));
  }
  // With TILE_M 500 and T = 4 the share is 125, rounded up to 128 for v = 4. This makes TILE_M
  // depend on the thread count, which matters to tiles packed at load time.
  if (T > 1)
    TILE_M = std::min(TILE_M, gemm_round_up(std::max(1, TILE_M / T), v));
  // Overrides replace the computed sizes after all balancing, but are still rounded up, because
  // row blocks need the multiple: 10 becomes 12 for v = 4.
  if (fixed_TILE_M > 0)
    TILE_M = gemm_round_up(fixed_TILE_M, v);
  if (fixed_TILE_N > 0)
    TILE_N = gemm_round_up(fixed_TILE_N, 4);
  if (fixed_TILE_K > 0)
    TILE_K = gemm_round_up(fixed_TILE_K, v);
}

// ---------------------------------------------------------------- the tiled pipeline

namespace gemm_tiles {
namespace {

// The tile sizes of one call and how many tiles cover each dimension. A count is 0 where the
// dimension was passed as 0, so loops over it do nothing.
struct TileGrid {
  int TILE_M = 0, TILE_N = 0, TILE_K = 0;
  int nM = 0, nN = 0, nK = 0;
};

inline int ceil_div(int a, int b) {
  return b <= 0 ? 0 : (a + b - 1) / b;
}

// The thread count a call works with: a count below 1 leaves the scratch
// without channels, so it counts as 1.
inline int usable_threads(int threads) {
  return threads > 0 ? threads : 1;
}

// False when a tile slot of a × b floats would not fit a Mat row, which only
// absurd tile overrides give.
inline bool slot_fits(int a, int b) {
  // The product is taken in 64 bits, so this has to be asked before the int products that size the
  // Mats.
  return static_cast<int64_t>(a) * b <= INT_MAX / 2;
}

// The one source of tile sizes for both loading and forward. The two must get equal sizes from
// equal inputs, or forward would address the prepared tiles by the wrong grid.
inline TileGrid grid_for(const GemmX86Routines& r,
                         const Gemm& layer,
                         int M,
                         int N,
                         int K,
                         int threads) {
  TileGrid g;
  r.choose_tiles(M, N, K, layer.fixed_TILE_M, layer.fixed_TILE_N, layer.fixed_TILE_K, threads,
                 g.TILE_M, g.TILE_N, g.TILE_K);
  // A tile override larger than its dimension gives the same single tile;
  // capping it keeps a model's override from sizing scratch by gigabytes.
  // Computed sizes never exceed these caps, and a size not at hand (0) is
  // not capped, so create_pipeline and forward still agree.
  auto cap = [](int& tile, int size, int multiple) {
    if (size > 0) {
      // Rounding the size up first keeps the capped tile a valid multiple: K = 10 with v = 4 caps
      // an override of 100000 at 12.
      const int64_t whole = (static_cast<int64_t>(size) + multiple - 1) / multiple * multiple;
      if (tile > whole)
        tile = static_cast<int>(whole);
    }
  };
  cap(g.TILE_M, M, r.v);
  cap(g.TILE_N, N, 4);
  cap(g.TILE_K, K, r.v);
  g.nM = ceil_div(M, g.TILE_M);
  g.nN = ceil_div(N, g.TILE_N);
  g.nK = ceil_div(K, g.TILE_K);
  return g;
}

// Start of a tile in a Mat that keeps one tile per row. The channel is the M or N tile and the row
// is the K tile; offsets count floats and are widened before multiplying.
inline float* slot(const Mat& tiles, int channel, int row) {
  return static_cast<float*>(tiles.data) + channel * static_cast<int64_t>(tiles.cstep) +
         row * static_cast<int64_t>(tiles.w);
}

// Packs every tile of B (constant or bottom) into `tiles`.
inline void pack_all_b(const GemmX86Routines& r,
                       const Mat& B,
                       bool trans_b,
                       const TileGrid& g,
                       int N,
                       int K,
                       Mat& tiles) {
  // One flat index covers both tile loops, K fastest: with nK = 3, q = 7 is jj = 2, kk = 1. pack_b
  // reads a B whose rows run over N, which is the transB case; the other routine takes rows that
  // run over K.
  for (int q = 0; q < g.nN * g.nK; q++) {
    const int jj = q / g.nK;
    const int kk = q % g.nK;
    const int j = jj * g.TILE_N;
    const int k = kk * g.TILE_K;
    // The last tile holds the remainder: N = 300 with TILE_N 128 leaves 44 at j = 256.
    const int n_count = N - j < g.TILE_N ? N - j : g.TILE_N;
    const int k_count = K - k < g.TILE_K ? K - k : g.TILE_K;
    (trans_b ? r.pack_b : r.pack_b_transposed)(B, slot(tiles, jj, kk), j, n_count, k, k_count);
  }
}

// Every float of `m`'s storage times `factor` into `out` (same shape, or
// `m` itself), four at a time.
inline void scale_storage(const Mat& m, float factor, Mat& out) {
  // Counts by cstep rather than w × h, so channels are walked as one run. This is why `out` must
  // have the same layout, not merely the same number of values.
  const size_t count = m.cstep * m.c * packing_of(m);
  const float* from = static_cast<const float*>(m.data);
  float* to = static_cast<float*>(out.data);
  const __m128 f = _mm_set1_ps(factor);
  size_t i = 0;
  // Unaligned loads and stores put no demand on the pointers. A count of 10 takes two vectors,
  // then two single floats.
  for (; i + 4 <= count; i += 4)
    _mm_storeu_ps(to + i, _mm_mul_ps(_mm_loadu_ps(from + i), f));
  for (; i < count; i++)
    to[i] = from[i] * factor;
}

}  // namespace
}  // namespace gemm_tiles

// Packs each constant operand into tiles once, so that forward only has to read them. Each weight
// is released after its replacement is complete. Returns 0, or -100 when a tile is too large or an
// allocation fails.
int gemm_x86_create_pipeline(const GemmX86Routines& r,
                             Gemm& layer,
                             int& load_time_threads,
                             Mat& packed_A_tiles,
                             Mat& packed_B_tiles,
                             Mat& prepared_C,
                             const NetOptions& opt) {
  using namespace gemm_tiles;
  const int threads = usable_threads(opt.num_threads);
  if (layer.constantA) {
    // N is passed as 0 because it has no bearing on TILE_M or TILE_K, the two sizes A's tiles use.
    const TileGrid g = grid_for(r, layer, layer.constantM, 0, layer.constantK, threads);
    if (!slot_fits(g.TILE_M, g.TILE_K))
      return -100;
    packed_A_tiles.create(g.TILE_M * g.TILE_K, g.nK, g.nM, 4u, nullptr);
    if (packed_A_tiles.empty())
      return -100;
    const int M = layer.constantM;
    const int K = layer.constantK;
    for (int ii = 0; ii < g.nM; ii++) {
      const int i = ii * g.TILE_M;
      const int m_count = M - i < g.TILE_M ? M - i : g.TILE_M;
      for (int kk = 0; kk < g.nK; kk++) {
        const int k = kk * g.TILE_K;
        const int k_count = K - k < g.TILE_K ? K - k : g.TILE_K;
        (layer.transA ? r.pack_a_transposed : r.pack_a)(
            layer.weight_A, slot(packed_A_tiles, ii, kk), i, m_count, k, k_count);
      }
    }
    layer.weight_A.release();
  }
  if (layer.constantB) {
    // M may be unknown here and is not needed: TILE_N and TILE_K do not depend on it.
    const TileGrid g = grid_for(r, layer, 0, layer.constantN, layer.constantK, threads);
    if (!slot_fits(g.TILE_N, g.TILE_K))
      return -100;
    packed_B_tiles.create(g.TILE_N * g.TILE_K, g.nK, g.nN, 4u, nullptr);
    if (packed_B_tiles.empty())
      return -100;
    pack_all_b(r, layer.weight_B, layer.transB != 0, g, layer.constantN, layer.constantK,
               packed_B_tiles);
    layer.weight_B.release();
  }
  if (layer.constantC) {
    // Type -1 stands for no C at all. prepared_C is left alone, and forward keeps the type while
    // its C stays empty.
    if (layer.constant_broadcast_type_C == -1) {
      load_time_threads = threads;
      return 0;
    }
    Mat prepared = layer.weight_C;
    if (layer.constant_broadcast_type_C == 3 && opt.packing_layout) {
      int p = 1;
      for (int candidate : r.packings) {
        // Takes the first listed packing that divides M: with only 4 listed, M = 12 gives 4 and M
        // = 10 stays at 1. Testing for more than 1 first also keeps the zero entries out of the
        // remainder.
        if (candidate > 1 && layer.constantM % candidate == 0) {
          p = candidate;
          break;
        }
      }
      if (p > 1) {
        // The prepared C lives as long as the layer: never in the net's
        // allocators.
        gemm_shape::repack_with(layer.weight_C, prepared, p, opt, nullptr);
        if (prepared.empty())
          return -100;
      }
    }
    if (layer.beta != 1.f) {
      Mat scaled;
      scaled.create_same_shape(prepared, nullptr);
      if (scaled.empty())
        return -100;
      scale_storage(prepared, layer.beta, scaled);
      prepared = scaled;
    }
    prepared_C = prepared;
    layer.weight_C.release();
  }
  // Stays unset when nothing is constant, which leaves forward free to follow the thread count of
  // each call.
  if (layer.constantA || layer.constantB || layer.constantC)
    load_time_threads = threads;
  return 0;
}

namespace gemm_tiles {
namespace {

// A 1-D bottom arrives packed along w; the tiles read it as one plain row.
inline int plain_1d(const Mat& bottom, Mat& plain, const NetOptions& opt) {
  plain = bottom;
  if (bottom.dims == 1 && bottom.packing > 1) {
    gemm_shape::repack_with(bottom, plain, 1, opt, opt.temp_alloc);
    if (plain.empty())
      return -100;
  }
  return 0;
}

}  // namespace
}  // namespace gemm_tiles

// Computes alpha × (A × B + beta × C) tile by tile. It settles sizes and C, creates the top, then
// runs over M, N and K tiles in that nesting. Returns -1 for inputs that do not fit and -100 for
// failed allocations or oversized tiles.
int gemm_x86_forward(const GemmX86Routines& r,
                     const Gemm& layer,
                     int load_time_threads,
                     const Mat& packed_A_tiles,
                     const Mat& packed_B_tiles,
                     const Mat& prepared_C,
                     const std::vector<Mat>& bottom_blobs,
                     std::vector<Mat>& top_blobs,
                     const NetOptions& opt) {
  using namespace gemm_tiles;
  using gemm_shape::rows_of;
  // Bottoms come in the order A, B, C with the constant ones left out, so a constant A moves B to
  // index 0 and this count is the index of C.
  const size_t operand_bottoms = (layer.constantA ? 0 : 1) + (layer.constantB ? 0 : 1);
  if (bottom_blobs.size() < operand_bottoms || top_blobs.empty()) {
    vexa_log(kLogError, "Gemm needs %d bottoms, got %d", static_cast<int>(operand_bottoms),
             static_cast<int>(bottom_blobs.size()));
    return -1;
  }
  Mat A;
  Mat B;
  if (!layer.constantA) {
    if (int code = plain_1d(bottom_blobs[0], A, opt))
      return code;
  }
  if (!layer.constantB) {
    if (int code = plain_1d(bottom_blobs[layer.constantA ? 0 : 1], B, opt))
      return code;
  }

  // Sizes. A B holding more than K values per column is read for its first
  // K; a shorter one (or an A whose K is not the constant B's) would send
  // the packers past its end.
  const int M = layer.constantA ? layer.constantM : layer.transA ? A.w : rows_of(A);
  const int N = layer.constantB ? layer.constantN : layer.transB ? rows_of(B) : B.w;
  int K = 0;
  if (layer.constantA || layer.constantB) {
    K = layer.constantK;
    if (!layer.constantA) {
      const int KA = layer.transA ? rows_of(A) : A.w;
      if (KA != K) {
        vexa_log(kLogError, "Gemm K of A %d differs from constantK %d", KA, K);
        return -1;
      }
    }
    if (!layer.constantB) {
      const int KB = layer.transB ? B.w : rows_of(B);
      if (KB < K) {
        vexa_log(kLogError, "Gemm B holds %d values of K, fewer than constantK %d", KB, K);
        return -1;
      }
    }
  } else {
    K = layer.transA ? rows_of(A) : A.w;
    const int KB = layer.transB ? B.w : rows_of(B);
    if (KB < K) {
      vexa_log(kLogError, "Gemm B holds %d values of K, fewer than the %d of A", KB, K);
      return -1;
    }
  }

  // C and its broadcast type.
  Mat C;
  int t = 0;
  if (layer.constantC) {
    t = layer.constant_broadcast_type_C;
    if (t != -1) {
      C = prepared_C;
      // M or N may come from a bottom, so whether the constant C fits can be settled only now.
      if (!gemm_shape::c_covers(C, t, M, N)) {
        vexa_log(kLogError, "Gemm constant C of broadcast type %d does not fit %d x %d", t, M, N);
        return -1;
      }
    }
  } else if (bottom_blobs.size() == operand_bottoms + 1) {
    C = bottom_blobs[operand_bottoms];
    if (C.data != nullptr && !C.empty())
      t = gemm_shape::broadcast_type_of(C, M, N);
  }
  // An absent C is reduced to one form, a Mat without data. Type -1 of a constant C is kept;
  // otherwise the type goes back to 0.
  if (C.data == nullptr || C.empty()) {
    C = Mat();
    if (!layer.constantC)
      t = 0;
  } else if (!layer.constantC && layer.beta != 1.f) {
    // A constant C was scaled once, in create_pipeline.
    Mat scaled;
    // Scaling goes into a temporary of its own, so the bottom keeps its values.
    scaled.create_same_shape(C, opt.temp_alloc);
    if (scaled.empty())
      return -100;
    scale_storage(C, layer.beta, scaled);
    C = scaled;
  }

  // Output packing: the class's choice, or the one asked for; one the class
  // does not write is made by repacking a plain result.
  const int outer = layer.output_transposed ? N : M;
  int p = 1;
  if (opt.packing_layout) {
    for (int candidate : r.packings) {
      if (candidate > 1 && outer % candidate == 0) {
        p = candidate;
        break;
      }
    }
  }
  int wanted = p;
  if (layer.output_packing != 0) {
    wanted = layer.output_packing;
    if (outer % wanted != 0) {
      vexa_log(kLogError, "Gemm output_packing %d does not divide %d", wanted, outer);
      return -1;
    }
    // p is what the kernel writes and wanted is what the caller gets. If 8 is asked for and only 4
    // is listed, p is 1 and the plain top is repacked at the end.
    p = 1;
    for (int candidate : r.packings)
      if (candidate == wanted)
        p = wanted;
  }

  Mat& top = top_blobs[0];
  const int out_w = layer.output_transposed ? M : N;
  const size_t elemsize = 4u * p;
  // Either way there are outer / p packed rows of out_w elements; here each row becomes a channel
  // of height 1.
  if (layer.output_rows_as_channels)
    top.create(out_w, 1, outer / p, elemsize, p, opt.blob_alloc);
  else
    top.create(out_w, outer / p, elemsize, p, opt.blob_alloc);
  if (top.data == nullptr || top.empty())
    return -100;

  // Prepared A tiles were cut with a TILE_M that depends on the load-time thread count, so that
  // count decides the grid here too. A differing option is only logged.
  int threads = load_time_threads ? load_time_threads : opt.num_threads;
  if (load_time_threads && usable_threads(opt.num_threads) != load_time_threads) {
    vexa_log(kLogError, "opt.num_threads %d changed, gemm will use load-time value %d",
             opt.num_threads, load_time_threads);
  }
  threads = usable_threads(threads);

  float* out = static_cast<float*>(top.data);
  if (K == 0) {
    // No products: the result is alpha × beta × C, or zeros.
    const float* c = static_cast<const float*>(C.data);
    const int pc = packing_of(C);
    const int64_t out_stride = stride_of(top);
    for (int m = 0; m < M; m++) {
      for (int n = 0; n < N; n++) {
        float value = 0.f;
        if (c != nullptr) {
          // Type 0 is one value for all, 1 and 2 hold one per row m, 3 is a full matrix and 4
          // holds one per column n.
          switch (t) {
            case 0:
              value = c[0];
              break;
            case 1:
            case 2:
              value = c[m];
              break;
            case 3:
              // Row m sits in lane m % pc of packed row m / pc. With pc = 4, C.w = 5, m = 6 and n
              // = 2 the index is 20 + 8 + 2 = 30.
              value = c[(m / pc) * C.w * static_cast<int64_t>(pc) + static_cast<int64_t>(n) * pc +
                        m % pc];
              break;
            case 4:
              value = c[n];
              break;
            default:
              break;
          }
        }
        const int row = layer.output_transposed ? n : m;
        const int col = layer.output_transposed ? m : n;
        // The same lane arithmetic on the output: p = 4, a stride of 8, row 5 and col 3 give 32 +
        // 12 + 1 = 45.
        out[(row / p) * out_stride * p + static_cast<int64_t>(col) * p + row % p] = value;
      }
    }
  } else {
    const TileGrid g = grid_for(r, layer, M, N, K, threads);
    if (!slot_fits(g.TILE_M, g.TILE_K) || !slot_fits(g.TILE_N, g.TILE_K) ||
        !slot_fits(g.TILE_N, g.TILE_M))
      return -100;
    // The tiles of a bottom B are packed as the first M tile reaches them,
    // each just before its first product, so that the kernel finds it still
    // in the cache; later M tiles reuse them.
    Mat b_tiles = packed_B_tiles;
    if (!layer.constantB) {
      b_tiles.create(g.TILE_N * g.TILE_K, g.nK, g.nN, 4u, opt.temp_alloc);
      if (b_tiles.empty())
        return -100;
    }
    Mat a_tile_scratch;
    if (!layer.constantA) {
      // One row per K tile, so a whole M tile of A stays packed while the N loop runs over it.
      a_tile_scratch.create(g.TILE_M * g.TILE_K, g.nK, threads, 4u, opt.temp_alloc);
      if (a_tile_scratch.empty())
        return -100;
    }
    Mat output_tile_scratch;
    float* sum_tile = nullptr;
    // A sum tile is needed to hold a result awaiting transposition, to gather a full C, or to
    // carry partial sums from one K tile to the next. In other cases the kernel is given null and
    // a single K tile.
    if (layer.output_transposed || t == 3 || K > g.TILE_K) {
      output_tile_scratch.create(g.TILE_N * g.TILE_M, 1, threads, 4u, opt.temp_alloc);
      if (output_tile_scratch.empty())
        return -100;
      sum_tile = static_cast<float*>(output_tile_scratch.data);
    }
    Mat sum_view;
    if (sum_tile != nullptr)
      sum_view = Mat(g.TILE_N * g.TILE_M, sum_tile, 4u, nullptr);

    for (int ii = 0; ii < g.nM; ii++) {
      const int i = ii * g.TILE_M;
      const int m_count = M - i < g.TILE_M ? M - i : g.TILE_M;
      for (int jj = 0; jj < g.nN; jj++) {
        const int j = jj * g.TILE_N;
        const int n_count = N - j < g.TILE_N ? N - j : g.TILE_N;
        const Mat* c_arg = &C;
        // The block of C under this output tile is packed like a tile of A, with n in the place of
        // k. It lands in the sum tile itself, so it must be packed again for each output tile,
        // before the first product.
        if (t == 3 && C.data != nullptr) {
          r.pack_a(C, sum_tile, i, m_count, j, n_count);
          c_arg = &sum_view;
        }
        for (int kk = 0; kk < g.nK; kk++) {
          const int k = kk * g.TILE_K;
          const int k_count = K - k < g.TILE_K ? K - k : g.TILE_K;
          const float* a_tile;
          if (layer.constantA) {
            a_tile = slot(packed_A_tiles, ii, kk);
          } else {
            float* scratch = slot(a_tile_scratch, 0, kk);
            // A's tiles do not depend on j, so they are packed for the first N tile and reused by
            // the others.
            if (jj == 0)
              (layer.transA ? r.pack_a_transposed : r.pack_a)(A, scratch, i, m_count, k, k_count);
            a_tile = scratch;
          }
          // Tells the kernel that this K tile completes the sums: with K = 300 and TILE_K 100 that
          // is k = 200. A transposed output never sets it, because unpack_transposed takes the
          // finished sums from the sum tile after the K loop.
          const bool last = k + g.TILE_K >= K && !layer.output_transposed;
          if (!layer.constantB && ii == 0)
            (layer.transB ? r.pack_b : r.pack_b_transposed)(B, slot(b_tiles, jj, kk), j, n_count, k,
                                                            k_count);
          r.kernel(a_tile, slot(b_tiles, jj, kk), *c_arg, sum_tile, top, t, i, m_count, j, n_count,
                   k, k_count, last);
        }
        if (layer.output_transposed)
          r.unpack_transposed(sum_tile, top, i, m_count, j, n_count);
      }
    }
  }

  // Runs after C has been added, so alpha covers C as well: a product of 6, C = 1, beta = 2 and
  // alpha = 0.5 give (6 + 2) × 0.5 = 4.
  if (layer.alpha != 1.f)
    scale_storage(top, layer.alpha, top);

  if (wanted != p) {
    Mat packed;
    repack_mat(top, packed, wanted, opt);
    // The packing is checked as well as the storage, so a top in another packing than the one
    // asked for is not returned as success.
    if (packed.empty() || packed.packing != wanted)
      return -100;
    top = packed;
  }
  return 0;
}

namespace sse2 {

namespace {

// The vector types handed to the tile templates. The 8- and 16-lane names are aliases of the
// 4-lane type, and kV is the multiple for TILE_M and TILE_K.
struct GemmLevel {
  using V4 = sse2::V4;
  using V8 = sse2::V4;
  using V16 = sse2::V4;
  static constexpr int kV = 4;
};

// The table through which the shared pipeline reaches this level. Its entries are positional and
// must follow the member order of GemmX86Routines. The zeros fill unused packings, which the
// searches skip.
const GemmX86Routines kGemmRoutines = {
    4,
    {4, 0, 0, 0},
    &gemm_pack_a_tile,
    &gemm_pack_a_tile_transposed,
    &gemm_pack_b_tile,
    &gemm_pack_b_tile_transposed,
    &gemm_tile_kernel,
    &gemm_unpack_output_tile_transposed,
    &gemm_choose_tiles,
};

}  // namespace

// The functions from here to the kernel are plain wrappers: each instantiates one template for
// GemmLevel and gives it an address the table can hold.
void gemm_pack_a_tile(const Mat& a_mat,
                      float* a_tile,
                      int m_start,
                      int m_count,
                      int k_start,
                      int k_count) {
  gemm_tiles::pack_a_tile<GemmLevel>(a_mat, a_tile, m_start, m_count, k_start, k_count);
}
void gemm_pack_a_tile_transposed(const Mat& a_mat,
                                 float* a_tile,
                                 int m_start,
                                 int m_count,
                                 int k_start,
                                 int k_count) {
  gemm_tiles::pack_a_tile_transposed<GemmLevel>(a_mat, a_tile, m_start, m_count, k_start, k_count);
}
void gemm_pack_b_tile(const Mat& b_mat,
                      float* b_tile,
                      int n_start,
                      int n_count,
                      int k_start,
                      int k_count) {
  gemm_tiles::pack_b_tile<GemmLevel>(b_mat, b_tile, n_start, n_count, k_start, k_count);
}
void gemm_pack_b_tile_transposed(const Mat& b_mat,
                                 float* b_tile,
                                 int n_start,
                                 int n_count,
                                 int k_start,
                                 int k_count) {
  gemm_tiles::pack_b_tile_transposed<GemmLevel>(b_mat, b_tile, n_start, n_count, k_start, k_count);
}
void gemm_unpack_output_tile_transposed(const float* sum_tile,
                                        Mat& out_blob,
                                        int m_start,
                                        int m_count,
                                        int n_start,
                                        int n_count) {
  gemm_tiles::unpack_output_tile_transposed<GemmLevel>(sum_tile, out_blob, m_start, m_count,
                                                       n_start, n_count);
}
// Asks for the CPU shape on each call, at load and in forward alike; prepared tiles rely on both
// getting the same answer.
void gemm_choose_tiles(int M,
                       int N,
                       int K,
                       int fixed_TILE_M,
                       int fixed_TILE_N,
                       int fixed_TILE_K,
                       int threads,
                       int& TILE_M,
                       int& TILE_N,
                       int& TILE_K) {
  gemm_tile_sizes(GemmLevel::kV, gemm_cpu_shape(), M, N, K, fixed_TILE_M, fixed_TILE_N,
                  fixed_TILE_K, threads, TILE_M, TILE_N, TILE_K);
}
void gemm_tile_kernel(const float* a_tile,
                      const float* b_tile,
                      const Mat& c_mat,
                      float* sum_tile,
                      Mat& out_blob,
                      int c_broadcast_type,
                      int m_start,
                      int m_count,
                      int n_start,
                      int n_count,
                      int k_start,
                      int k_count,
                      bool last_k_tile) {
  gemm_tiles::tile_kernel<GemmLevel>(a_tile, b_tile, c_mat, sum_tile, out_blob, c_broadcast_type,
                                     m_start, m_count, n_start, n_count, k_start, k_count,
                                     last_k_tile);
}

// A load_time_threads of 0 means nothing has been prepared, and forward then uses the thread count
// of its options.
Gemm_sse2::Gemm_sse2() : load_time_threads(0) {
  supports_packing = true;
}

Gemm_sse2::~Gemm_sse2() = default;

// Must run before forward when an operand is constant, since forward reads the packed tiles and
// prepared C, not the weights.
int Gemm_sse2::create_pipeline(const NetOptions& opt) {
  return gemm_x86_create_pipeline(kGemmRoutines, *this, load_time_threads, packed_A_tiles,
                                  packed_B_tiles, prepared_C, opt);
}

// Const throughout: the prepared members are only read, and scratch tiles belong to the call.
int Gemm_sse2::forward(const std::vector<Mat>& bottom_blobs,
                       std::vector<Mat>& top_blobs,
                       const NetOptions& opt) const {
  return gemm_x86_forward(kGemmRoutines, *this, load_time_threads, packed_A_tiles, packed_B_tiles,
                          prepared_C, bottom_blobs, top_blobs, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
