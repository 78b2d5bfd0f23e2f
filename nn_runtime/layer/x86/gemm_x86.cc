// Gemm, SSE2 (the baseline): row blocks 4, 2, 1; product rounded, then added.
// Also the tile sizes, which every level shares.
#include "nn_runtime/layer/x86/gemm_x86.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer/x86/internal/gemm_tiles.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"

namespace mirava {
namespace vexa {

namespace {

// x floored to a multiple of q, at least q.
int gemm_floor_to(int x, int q) {
  return std::max(x / q * q, q);
}

// x rounded up to a multiple of q; absurd overrides saturate instead of
// overflowing.
int gemm_round_up(int64_t x, int q) {
  const int64_t up = (x + q - 1) / q * q;
  return static_cast<int>(std::min<int64_t>(up, INT_MAX / 2 / q * q));
}

int gemm_ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

}  // namespace

GemmCpuShape gemm_cpu_shape() {
  return {cpu_l2_cache_size(), cpu_physical_core_count(), cpu_default_thread_count()};
}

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
  const int s = static_cast<int>(std::sqrt(L * 0.083333336f));
  TILE_M = gemm_floor_to(s, v);
  TILE_K = TILE_M;
  TILE_N = gemm_floor_to(s, 4);
  if (K > 0) {
    const int nK = gemm_ceil_div(K, TILE_K);
    TILE_K = std::min(TILE_K, gemm_round_up(gemm_ceil_div(K, nK), v));
    if (nK == 1) {
      const int s2 = static_cast<int>((L * 0.125f) / static_cast<float>(TILE_K));
      TILE_M = gemm_floor_to(s2, v);
      TILE_N = gemm_floor_to(s2, 4);
    }
  }
  const int64_t cores = std::max(std::min(cpu.physical_core_count, T), 1);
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
  if (T > 1)
    TILE_M = std::min(TILE_M, gemm_round_up(std::max(1, TILE_M / T), v));
  if (fixed_TILE_M > 0)
    TILE_M = gemm_round_up(fixed_TILE_M, v);
  if (fixed_TILE_N > 0)
    TILE_N = gemm_round_up(fixed_TILE_N, 4);
  if (fixed_TILE_K > 0)
    TILE_K = gemm_round_up(fixed_TILE_K, v);
}

namespace sse2 {

namespace {

struct GemmLevel {
  using V4 = sse2::V4;
  using V8 = sse2::V4;
  using V16 = sse2::V4;
  static constexpr int kV = 4;
};

const gemm_tiles::Routines kGemmRoutines = {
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

Gemm_sse2::Gemm_sse2() : load_time_threads(0) {
  supports_packing = true;
}

Gemm_sse2::~Gemm_sse2() = default;

int Gemm_sse2::create_pipeline(const NetOptions& opt) {
  return gemm_tiles::create_pipeline(kGemmRoutines, *this, opt);
}

int Gemm_sse2::forward(const std::vector<Mat>& bottom_blobs,
                       std::vector<Mat>& top_blobs,
                       const NetOptions& opt) const {
  return gemm_tiles::forward(kGemmRoutines, *this, bottom_blobs, top_blobs, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
