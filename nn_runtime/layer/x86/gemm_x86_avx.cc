// Gemm, AVX: the FMA build's packers, tile sizes, transposed output and
// create_pipeline (AVX instructions only) around a kernel of its own that
// rounds each product before adding it.
#include "nn_runtime/layer/x86/gemm_x86.h"

#include "nn_runtime/layer/x86/internal/gemm_pipeline.h"
#include "nn_runtime/layer/x86/internal/gemm_tiles.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

namespace {

// Vector types the shared tile templates are instantiated with. AVX registers hold eight floats at
// most, so V16 is the 8-lane type again and kV, the widest row block, is 8.
struct GemmLevel {
  using V4 = avx::V4;
  using V8 = avx::V8;
  using V16 = avx::V8;
  static constexpr int kV = 8;
};

// Only the kernel entry belongs to this namespace. The packers, tile chooser and transposed
// unpacking must stay those of the build whose create_pipeline packs the constant operands, so
// that tiles packed at load and tiles packed in forward share one layout.
const GemmX86Routines kGemmRoutines = {
    8,
    {8, 4, 0, 0},
    &fma::gemm_pack_a_tile,
    &fma::gemm_pack_a_tile_transposed,
    &fma::gemm_pack_b_tile,
    &fma::gemm_pack_b_tile_transposed,
    &gemm_tile_kernel,
    &fma::gemm_unpack_output_tile_transposed,
    &fma::gemm_choose_tiles,
};

}  // namespace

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

Gemm_avx::Gemm_avx() : load_time_threads(0) {
  supports_packing = true;
}

Gemm_avx::~Gemm_avx() = default;

// The FMA build fills this object's packed tiles, prepared C and thread count; gemm_tile_kernel
// above later reads those tiles.
int Gemm_avx::create_pipeline(const NetOptions& opt) {
  return fma::gemm_create_pipeline_for_avx(*this, opt);
}

int Gemm_avx::forward(const std::vector<Mat>& bottom_blobs,
                      std::vector<Mat>& top_blobs,
                      const NetOptions& opt) const {
  // The recorded thread count goes along with the packed tiles because it fixed their sizes:
  // cutting the output by another count would no longer match them.
  return gemm_x86_forward(kGemmRoutines, *this, load_time_threads, packed_A_tiles, packed_B_tiles,
                          prepared_C, bottom_blobs, top_blobs, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
