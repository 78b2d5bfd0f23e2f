// Gemm, AVX-512: row blocks 16, 8, 4, 2, 1; fused multiply-add.
#include "nn_runtime/layer/x86/gemm_x86.h"

#include "nn_runtime/layer/x86/internal/gemm_pipeline.h"
#include "nn_runtime/layer/x86/internal/gemm_tiles.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

namespace {

// Vector types of this build, each at its full width. kV is both the widest row block and the
// multiple that TILE_M and TILE_K are rounded to.
struct GemmLevel {
  using V4 = avx512::V4;
  using V8 = avx512::V8;
  using V16 = avx512::V16;
  static constexpr int kV = 16;
};

// Every routine comes from this build, since the layouts depend on the vector width: a tile that
// starts with a 16-row block cannot be read by an 8-lane kernel.
const GemmX86Routines kGemmRoutines = {
    16,
    {16, 8, 4, 0},
    &gemm_pack_a_tile,
    &gemm_pack_a_tile_transposed,
    &gemm_pack_b_tile,
    &gemm_pack_b_tile_transposed,
    &gemm_tile_kernel,
    &gemm_unpack_output_tile_transposed,
    &gemm_choose_tiles,
};

}  // namespace

// Row blocks are taken largest first, so 23 rows become blocks of 16, 4, 2 and 1. With k_count 10,
// row 18 at kk 3 lies in the 4-row block at ii 16, at 16·10 + 3·4 + 2 = 174.
void gemm_pack_a_tile(const Mat& a_mat,
                      float* a_tile,
                      int m_start,
                      int m_count,
                      int k_start,
                      int k_count) {
  gemm_tiles::pack_a_tile<GemmLevel>(a_mat, a_tile, m_start, m_count, k_start, k_count);
}
// Writes the same tile layout as gemm_pack_a_tile from an A stored the other way round, so the
// kernel needs no transA case.
void gemm_pack_a_tile_transposed(const Mat& a_mat,
                                 float* a_tile,
                                 int m_start,
                                 int m_count,
                                 int k_start,
                                 int k_count) {
  gemm_tiles::pack_a_tile_transposed<GemmLevel>(a_mat, a_tile, m_start, m_count, k_start, k_count);
}
// For transB. Column blocks stay 12, 8, 4, 2, 1 whatever the vector width: 15 columns become 12, 2
// and 1, and with k_count 10 column 13 at kk 3 lies at 12·10 + 3·2 + 1 = 127.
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
// Used after the last K tile of a transposed output, when the sum tile holds finished sums. With
// n_count 12, row 18 of a 23-row tile at column 5 is read from 16·12 + 5·4 + 2 = 214.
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
  // The width passed here has to agree with the packers' widest row block, or tile origins would
  // fall inside a block.
  gemm_tile_sizes(GemmLevel::kV, gemm_cpu_shape(), M, N, K, fixed_TILE_M, fixed_TILE_N,
                  fixed_TILE_K, threads, TILE_M, TILE_N, TILE_K);
}
// K tiles of one output tile must come in increasing order with the same sum_tile: k_start 0
// starts the sums from C, later calls continue them, and last_k_tile writes them out.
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

// Zero stands for no recorded thread count until create_pipeline finds a constant operand.
Gemm_avx512::Gemm_avx512() : load_time_threads(0) {
  supports_packing = true;
}

Gemm_avx512::~Gemm_avx512() = default;

int Gemm_avx512::create_pipeline(const NetOptions& opt) {
  return gemm_x86_create_pipeline(kGemmRoutines, *this, load_time_threads, packed_A_tiles,
                                  packed_B_tiles, prepared_C, opt);
}

int Gemm_avx512::forward(const std::vector<Mat>& bottom_blobs,
                         std::vector<Mat>& top_blobs,
                         const NetOptions& opt) const {
  // Constant operands are read from the packed members, so create_pipeline must have run first;
  // forward is const and leaves them unchanged.
  return gemm_x86_forward(kGemmRoutines, *this, load_time_threads, packed_A_tiles, packed_B_tiles,
                          prepared_C, bottom_blobs, top_blobs, opt);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
