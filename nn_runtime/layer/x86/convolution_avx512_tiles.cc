// The tile rules of Convolution_avx512: the float Winograd's
// (internal/convolution_winograd_avx512.h) and the int8 algorithms'
// (internal/convolution_int8_avx512.h). Plain integer and float arithmetic,
// compiled at the baseline level so that the rules can be checked on any
// processor; the AVX-512 objects call them at load and forward.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/convolution_int8.h"
#include "nn_runtime/layer/x86/internal/convolution_avx512_blocks.h"
#include "nn_runtime/layer/x86/internal/convolution_int8_avx512.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_avx512.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

int avx512_tiles_round_up(int x, int to) {
  return (x + to - 1) / to * to;
}
int avx512_tiles_up16(int x) {
  return (x + 15) / 16 * 16;
}
int avx512_tiles_up4(int x) {
  return (x + 3) / 4 * 4;
}
// A tile count cut into equal tiles of at most `cap`, rounded up by `up`.
int avx512_tiles_even(int count, int cap, int (*up)(int)) {
  return isa_min(cap, up(avx512_ceil_div(count, avx512_ceil_div(count, cap))));
}
// tile_m split among the threads, at least 16.
int avx512_tiles_thread_cut(int tile_m, int threads) {
  if (threads < 2)
    return tile_m;
  return isa_min(tile_m, avx512_tiles_up16(isa_max(tile_m / threads, 1)));
}
// tile_m for M rows of tiles of about m0 per core: cut into equal tiles of
// at most one m0 per core the threads run on, then split among the threads
// (a thread count of 0: the default one).
int avx512_tiles_rows(const GemmCpuShape& cpu, int M, int m0, int threads) {
  const int T = threads == 0 ? cpu.default_thread_count : threads;
  const int cores = isa_max(isa_min(cpu.physical_core_count, T), 1);
  return avx512_tiles_thread_cut(avx512_tiles_even(M, cores * m0, avx512_tiles_up16), T);
}
// tile_n from the bytes left in the budget after the A tile, `per_column`
// bytes per column; 4 when nothing (or too little) is left.
int avx512_tiles_columns(long long budget, long long per_column, int N) {
  int cap = 4;
  if (budget > 0 && per_column > 0) {
    const long long columns = budget / per_column / 4 * 4;
    cap = static_cast<int>(isa_min<long long>(isa_max<long long>(columns, 4), INT32_MAX / 4 * 4));
  }
  return avx512_tiles_even(N, cap, avx512_tiles_up4);
}

std::atomic<ConvTileProbeAvx512> g_tile_probe{nullptr};

void avx512_tiles_report(ConvTileRuleAvx512 rule,
                         int M,
                         int N,
                         int K,
                         int threads,
                         int tile_m,
                         int tile_n,
                         int tile_k) {
  if (const ConvTileProbeAvx512 probe = g_tile_probe.load())
    probe({rule, M, N, K, threads, tile_m, tile_n, tile_k});
}

}  // namespace

void conv_choose_tiles_avx512(int M,
                              int N,
                              int K,
                              int* tile_m,
                              int* tile_n,
                              int* tile_k,
                              int threads) {
  const GemmCpuShape cpu = sse2::conv_int8_cpu_shape();
  const int rows = isa_max(M, 1);
  const int depth = isa_max(K, 1);
  const int half = cpu.l2_cache_size >> 1;
  int m0 = static_cast<int>(std::sqrt(static_cast<float>(half) * 0.33333334f)) / 16 * 16;
  if (m0 <= 16)
    m0 = 16;
  const int m = avx512_tiles_rows(cpu, rows, m0, threads);
  int k0 = static_cast<int>(std::sqrt(static_cast<float>(half)) - static_cast<float>(m)) / 16 * 16;
  if (k0 <= 16)
    k0 = 16;
  const int k = avx512_tiles_even(depth, k0, avx512_tiles_up16);
  *tile_m = m;
  *tile_k = k;
  if (N >= 1)
    *tile_n = avx512_tiles_columns(static_cast<long long>(half) - 1LL * m * k, k + 2LL * m, N);
  avx512_tiles_report(ConvTileRuleAvx512::kWinograd, M, N, K, threads, *tile_m,
                      N >= 1 ? *tile_n : 0, *tile_k);
}

void conv_choose_tiles_im2col_avx512(int M,
                                     int N,
                                     int K,
                                     int* tile_m,
                                     int* tile_n,
                                     int* tile_k,
                                     int threads) {
  const GemmCpuShape cpu = sse2::conv_int8_cpu_shape();
  const int rows = isa_max(M, 1);
  const int depth = isa_max(K, 1);
  const int L = cpu.l2_cache_size;
  int k0 = (L - 64) / 16 / 16 * 16;
  if (k0 <= 16)
    k0 = 16;
  const int k = avx512_tiles_even(depth, k0, avx512_tiles_up16);
  int m0 = avx512_tiles_up16(avx512_ceil_div(rows, avx512_ceil_div(rows, 64)));
  if (m0 <= 16)
    m0 = 16;
  const int m = avx512_tiles_rows(cpu, rows, m0, threads);
  *tile_m = m;
  *tile_k = k;
  if (N >= 1) {
    // Across K tiles the partial sums (4 bytes per row and column) stay in
    // the cache beside the B tile.
    const long long per_column = k < depth ? k + 4LL * m : k;
    *tile_n = avx512_tiles_columns(static_cast<long long>(L) - 1LL * m * k, per_column, N);
  }
  avx512_tiles_report(ConvTileRuleAvx512::kIm2col, M, N, K, threads, *tile_m, N >= 1 ? *tile_n : 0,
                      *tile_k);
}

void set_conv_tile_probe_avx512(ConvTileProbeAvx512 probe) {
  g_tile_probe.store(probe);
}

WinogradCpu winograd_cpu() {
  return {cpu_l2_cache_size(), cpu_physical_core_count(), cpu_default_thread_count()};
}

void winograd_tile_sizes_for(const WinogradCpu& cpu,
                             int M,
                             int N,
                             int K,
                             int& TILE_M,
                             int& TILE_N,
                             int& TILE_K,
                             int thread_count) {
  const float L2 = static_cast<float>(cpu.l2_cache_size);
  if (thread_count <= 0)
    thread_count = isa_max(cpu.default_thread_count, 1);
  M = isa_max(M, 1);
  K = isa_max(K, 1);
  int a = static_cast<int>(std::sqrt(L2 * 0.083333336f)) / 16 * 16;
  a = isa_max(a, 16);
  // Bounded so that the products below stay within an int.
  const int g = static_cast<int>(isa_min<long long>(
      1LL * isa_max(isa_min(cpu.physical_core_count, thread_count), 1) * a, 1 << 24));
  int nn = avx512_ceil_div(M, g);
  int t = isa_min(avx512_tiles_round_up(avx512_ceil_div(M, nn), 16), g);
  if (thread_count >= 2) {
    const int q = t / thread_count;
    t = isa_min(t, q < 2 ? 16 : avx512_tiles_round_up(q, 16));
  }
  TILE_M = t;

  a = static_cast<int>(std::sqrt(L2 * 0.25f) - static_cast<float>(TILE_M)) / 16 * 16;
  a = isa_max(a, 16);
  nn = avx512_ceil_div(K, a);
  TILE_K = isa_min(avx512_tiles_round_up(avx512_ceil_div(K, nn), 16), a);

  if (N > 0) {
    a = static_cast<int>((L2 * 0.25f - static_cast<float>(TILE_M * TILE_K)) /
                         static_cast<float>(TILE_M + TILE_K)) /
        4 * 4;
    a = isa_max(a, 4);
    nn = avx512_ceil_div(N, a);
    TILE_N = isa_min(avx512_tiles_round_up(avx512_ceil_div(N, nn), 4), a);
  }
}

void winograd_tile_sizes(int M,
                         int N,
                         int K,
                         int& TILE_M,
                         int& TILE_N,
                         int& TILE_K,
                         int thread_count) {
  winograd_tile_sizes_for(winograd_cpu(), M, N, K, TILE_M, TILE_N, TILE_K, thread_count);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
