// The x86 classes of Gemm, one per instruction-set registry: the product of
// the generic class (gemm.h) by cache tiles. The output is cut into tiles of
// TILE_M rows and TILE_N columns and K into tiles of TILE_K values; every A
// and B tile is packed into the layout the tile kernel streams
// (gemm_pack_a_tile*, gemm_pack_b_tile*), the kernel keeps the running sums
// of one output tile in a sum tile and writes the finished tile in the
// output's packing, or leaves it for gemm_unpack_output_tile_transposed when
// the output is transposed. Constant operands are packed once, in
// create_pipeline.
//
// Every B tile of a bottom B is packed by gemm_pack_b_tile_transposed (B
// stored as K rows of N values) or gemm_pack_b_tile (transB), at every level
// and into every output packing, and the one tile kernel reads it.
//
// Departures:
//   - The tiles of a bottom B were described as all packed before the tile
//     loops. Each is packed just before its first product, in the first M
//     tile (the same buffer, tiles and results), so that the kernel finds it
//     in cache.
//   - The tile kernel runs its blocks in another order than row block by
//     row block, column block by column block: pairs of the widest row
//     blocks, three 8-row blocks at 8 lanes, a 16- and an 8-row block
//     joined at 16 lanes, and the 1- and 2-column blocks of many row blocks
//     after the wider ones. Every sum keeps its start and its increasing-k
//     order, so the floats are the same.
//   - A tile size (an override included) above its dimension rounded up to
//     the lanes is lowered to that, and a tile slot past INT_MAX / 2 floats
//     gives -100: described, the overrides stood whatever M, N and K were,
//     and an override of 2^29 sized TILE_M × TILE_K past an int and scratch
//     by gigabytes. The tile counts and the sums are unchanged.
//   - A type-3 constant C repacked for the output packing is made on the
//     heap, not with the options' blob allocator: it lives as long as the
//     layer, and a caller's pool cleared or destroyed before the net would
//     leave it dangling.
//   - The 12-column blocks of the 2- and 1-row blocks were described in
//     4-float vectors of B. The FMA and AVX-512 builds take each row's 12
//     sums as one 8-float and one 4-float vector, several blocks at once:
//     every sum still adds in increasing k from its C term, so the floats
//     are the same.
//
// Levels: gemm_x86.cc (SSE2, 4 lanes), gemm_x86_fma.cc (8 lanes, fused),
// gemm_x86_avx512.cc (16 lanes, fused) each build the routines below.
// Gemm_avx (gemm_x86_avx.cc) has only its kernel of its own, which
// multiplies then adds; it uses the FMA build's create_pipeline, tile chooser,
// packers and transposed output, which use AVX instructions only.
//
// Threads: as Gemm. The thread count recorded at create_pipeline (when an
// operand is constant) shapes the tiles for good: a forward with another
// num_threads logs so and keeps the recorded count.
// Ownership: create_pipeline moves the constant operands into the packed
// tiles (the weights are released) until the destructor.
// Errors: as Gemm; create_pipeline and forward -100 when a tile buffer,
// scratch or output blob cannot be allocated; forward -1 for an
// output_packing that does not divide the output's outer dimension.
#ifndef NN_RUNTIME_LAYER_X86_GEMM_X86_H_
#define NN_RUNTIME_LAYER_X86_GEMM_X86_H_

#include <cstdint>

#include "nn_runtime/layer/gemm.h"

namespace mirava {
namespace vexa {

// What the tile chooser needs of the processor: detected once per process
// (gemm_cpu_shape) or, in tests, taken from a CpuInfo of a fake sysfs tree.
struct GemmCpuShape {
  int l2_cache_size;
  int physical_core_count;
  int default_thread_count;
};
GemmCpuShape gemm_cpu_shape();

// The tile sizes for vector width `v` (4, 8 or 16): TILE_M and TILE_K are
// multiples of v, TILE_N of 4. M, N or K may be 0 when not at hand; a
// thread count of 0 means the processor's default; fixed_* > 0 override.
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
                     int& TILE_K);

// The routines of one build. Layouts (s: the row block's size, g: the column
// block's; row blocks largest first: the build's vector width, then halves
// down to 1; column blocks 12, 8, 4, 2, 1):
//   A tile   A(ii + t, kk) at ii·k_count + kk·s + t
//   B tile   B(kk, jj + u) at jj·k_count + kk·g + u
//   sum tile (ii + t, c)   at ii·n_count + c·s + t
// Callers keep to the packings of the build and to tile origins and counts
// that are whole packs; the routines check nothing.
#define MIRAVA_VEXA_GEMM_ROUTINES                                                               \
  void gemm_pack_a_tile(const Mat& a_mat, float* a_tile, int m_start, int m_count, int k_start, \
                        int k_count);                                                           \
  void gemm_pack_a_tile_transposed(const Mat& a_mat, float* a_tile, int m_start, int m_count,   \
                                   int k_start, int k_count);                                   \
  void gemm_pack_b_tile(const Mat& b_mat, float* b_tile, int n_start, int n_count, int k_start, \
                        int k_count);                                                           \
  void gemm_pack_b_tile_transposed(const Mat& b_mat, float* b_tile, int n_start, int n_count,   \
                                   int k_start, int k_count);                                   \
  void gemm_unpack_output_tile_transposed(const float* sum_tile, Mat& out_blob, int m_start,    \
                                          int m_count, int n_start, int n_count);               \
  void gemm_choose_tiles(int M, int N, int K, int fixed_TILE_M, int fixed_TILE_N,               \
                         int fixed_TILE_K, int threads, int& TILE_M, int& TILE_N, int& TILE_K);

// The kernel: for one output tile and one K tile, adds A·B to the sums
// (started from the C term, already scaled by beta, at k_start 0) and at the
// last K tile writes them into out_blob in its packing; otherwise keeps them
// in sum_tile.
#define MIRAVA_VEXA_GEMM_KERNEL                                                            \
  void gemm_tile_kernel(const float* a_tile, const float* b_tile, const Mat& c_mat,        \
                        float* sum_tile, Mat& out_blob, int c_broadcast_type, int m_start, \
                        int m_count, int n_start, int n_count, int k_start, int k_count,   \
                        bool last_k_tile);

#define MIRAVA_VEXA_GEMM_CLASS(Name)                                          \
  class Name : public Gemm {                                                  \
   public:                                                                    \
    Name();                                                                   \
    ~Name() override;                                                         \
    int create_pipeline(const NetOptions& opt) override;                      \
    using Gemm::forward;                                                      \
    int forward(const std::vector<Mat>& bottom_blobs,                         \
                std::vector<Mat>& top_blobs,                                  \
                const NetOptions& opt) const override;                        \
    /* num_threads at create_pipeline when an operand is constant, else 0. */ \
    int load_time_threads;                                                    \
    /* Channel ii, row kk: A tile (ii, kk) of a constant A. */                \
    Mat packed_A_tiles;                                                       \
    /* Channel jj, row kk: B tile (jj, kk) of a constant B. */                \
    Mat packed_B_tiles;                                                       \
    /* The constant C, packed for type 3 and scaled by beta. */               \
    Mat prepared_C;                                                           \
  };

namespace sse2 {
MIRAVA_VEXA_GEMM_ROUTINES
MIRAVA_VEXA_GEMM_KERNEL
MIRAVA_VEXA_GEMM_CLASS(Gemm_sse2)
}  // namespace sse2

namespace avx {
MIRAVA_VEXA_GEMM_KERNEL
MIRAVA_VEXA_GEMM_CLASS(Gemm_avx)
}  // namespace avx

namespace fma {
MIRAVA_VEXA_GEMM_ROUTINES
MIRAVA_VEXA_GEMM_KERNEL
MIRAVA_VEXA_GEMM_CLASS(Gemm_fma)
// Gemm_avx's create_pipeline: this build's, on the AVX class.
int gemm_create_pipeline_for_avx(avx::Gemm_avx& layer, const NetOptions& opt);
}  // namespace fma

namespace avx512 {
MIRAVA_VEXA_GEMM_ROUTINES
MIRAVA_VEXA_GEMM_KERNEL
MIRAVA_VEXA_GEMM_CLASS(Gemm_avx512)
}  // namespace avx512

#undef MIRAVA_VEXA_GEMM_ROUTINES
#undef MIRAVA_VEXA_GEMM_KERNEL
#undef MIRAVA_VEXA_GEMM_CLASS

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_GEMM_X86_H_
