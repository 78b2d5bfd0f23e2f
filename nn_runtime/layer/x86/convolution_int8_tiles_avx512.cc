// The tile rules of the AVX-512 int8 convolution (internal/convolution_int8_avx512.h).
#include <cmath>
#include <cstdint>

#include "nn_runtime/layer/x86/internal/convolution_int8_avx512.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"

namespace mirava {
namespace vexa {
namespace avx512 {
namespace {

// Cuts a matrix product of M rows, N columns and K channels into cache-sized tiles, from the L2
// size, the core count and the thread count. Two rules settle the row and channel tiles first, as
// multiples of 16, and then give the columns what the budget has left beside the m by k tile, as a
// multiple of 4. A thread count of 0 stands for the machine's default. M and K below 1 count as 1,
// while N below 1 leaves tile_n unwritten.
int int8_tiles_ceil_div(int a, int b) {
  return (a + b - 1) / b;
}
int int8_tiles_up16(int x) {
  return (x + 15) / 16 * 16;
}
int int8_tiles_up4(int x) {
  return (x + 3) / 4 * 4;
}
// A tile count cut into equal tiles of at most `cap`, rounded up by `up`.
int int8_tiles_even(int count, int cap, int (*up)(int)) {
  // With count 130 and cap 64 this plans 3 tiles of ceil(130 / 3) = 44, rounded up to 48, so the
  // cuts are 48, 48 and 34 instead of 64, 64 and 2. The count must be at least 1, or the inner
  // quotient is 0 and divides.
  return isa_min(cap, up(int8_tiles_ceil_div(count, int8_tiles_ceil_div(count, cap))));
}
// tile_m split among the threads, at least 16.
int int8_tiles_thread_cut(int tile_m, int threads) {
  if (threads < 2)
    return tile_m;
  // For tile_m 144 and 4 threads the share is 36, rounded up to 48; the minimum keeps the result
  // from exceeding tile_m.
  return isa_min(tile_m, int8_tiles_up16(isa_max(tile_m / threads, 1)));
}
// tile_n from the bytes left in the budget after the A tile, `per_column`
// bytes per column; 4 when nothing (or too little) is left.
int int8_tiles_columns(long long budget, long long per_column, int N) {
  int cap = 4;
  if (budget > 0 && per_column > 0) {
    const long long columns = budget / per_column / 4 * 4;
    // Clamping in 64 bits before the cast keeps a large quotient within int, and the upper bound
    // is itself a multiple of 4.
    cap = static_cast<int>(isa_min<long long>(isa_max<long long>(columns, 4), INT32_MAX / 4 * 4));
  }
  return int8_tiles_even(N, cap, int8_tiles_up4);
}

}  // namespace

void conv_choose_tiles_avx512_for(const GemmCpuShape& cpu,
                                  int M,
                                  int N,
                                  int K,
                                  int* tile_m,
                                  int* tile_n,
                                  int* tile_k,
                                  int threads) {
  M = isa_max(M, 1);
  K = isa_max(K, 1);
  const int half = cpu.l2_cache_size >> 1;
  const int T = threads == 0 ? cpu.default_thread_count : threads;
  const int cores = isa_max(isa_min(cpu.physical_core_count, T), 1);
  int m0 = static_cast<int>(std::sqrt(static_cast<float>(half) * 0.33333334f)) / 16 * 16;
  if (m0 <= 16)
    m0 = 16;
  const int m = int8_tiles_thread_cut(int8_tiles_even(M, cores * m0, int8_tiles_up16), T);
  // The channel tile depends on the row tile chosen above, so m must be final here. For an L2 of 1
  // MiB and m = 64 this is 724 - 64 = 660, cut to 656; a large m can make it negative, which the
  // floor of 16 catches.
  int k0 = static_cast<int>(std::sqrt(static_cast<float>(half)) - static_cast<float>(m)) / 16 * 16;
  if (k0 <= 16)
    k0 = 16;
  const int k = int8_tiles_even(K, k0, int8_tiles_up16);
  *tile_m = m;
  *tile_k = k;
  if (N < 1)
    return;
  *tile_n = int8_tiles_columns(static_cast<long long>(half) - 1LL * m * k, k + 2LL * m, N);
}

void conv_int8_choose_tiles_avx512_for(const GemmCpuShape& cpu,
                                       int M,
                                       int N,
                                       int K,
                                       int* tile_m,
                                       int* tile_n,
                                       int* tile_k,
                                       int threads) {
  M = isa_max(M, 1);
  K = isa_max(K, 1);
  const int L = cpu.l2_cache_size;
  const int T = threads == 0 ? cpu.default_thread_count : threads;
  const int cores = isa_max(isa_min(cpu.physical_core_count, T), 1);
  int k0 = (L - 64) / 16 / 16 * 16;
  if (k0 <= 16)
    k0 = 16;
  const int k = int8_tiles_even(K, k0, int8_tiles_up16);
  // M is first split evenly with a cap of 64 rows, then the cap is scaled by the cores and the
  // result cut per thread. M = 130 gives m0 = 48; with 4 cores and 4 threads the cap is 192, the
  // even tile 144 and the final one 48.
  int m0 = int8_tiles_up16(int8_tiles_ceil_div(M, int8_tiles_ceil_div(M, 64)));
  if (m0 <= 16)
    m0 = 16;
  const int m = int8_tiles_thread_cut(int8_tiles_even(M, cores * m0, int8_tiles_up16), T);
  *tile_m = m;
  *tile_k = k;
  if (N < 1)
    return;
  // Across K tiles the partial sums (4 bytes per row and column) stay in
  // the cache beside the B tile.
  const long long per_column = k < K ? k + 4LL * m : k;
  *tile_n = int8_tiles_columns(static_cast<long long>(L) - 1LL * m * k, per_column, N);
}

void conv_choose_tiles_avx512(int M,
                              int N,
                              int K,
                              int* tile_m,
                              int* tile_n,
                              int* tile_k,
                              int threads) {
  conv_choose_tiles_avx512_for(gemm_cpu_shape(), M, N, K, tile_m, tile_n, tile_k, threads);
}

void conv_int8_choose_tiles_avx512(int M,
                                   int N,
                                   int K,
                                   int* tile_m,
                                   int* tile_n,
                                   int* tile_k,
                                   int threads) {
  conv_int8_choose_tiles_avx512_for(gemm_cpu_shape(), M, N, K, tile_m, tile_n, tile_k, threads);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
