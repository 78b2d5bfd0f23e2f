// The Winograd paths of Convolution_avx512 for 3x3 stride-1 dilation-1
// fp32 convolutions: F(m,3), m = 2, 4 or 6, as B = (m + 2)² independent
// products per transformed position b, T_b = U_b · V_b (U: M output channels
// × K input channels of transformed kernels; V: K × N transformed input
// tiles), then the output transform (x86/convolution_winograd_avx512.cc).
//
//   // create_pipeline, once (tile sizes from opt.num_threads):
//   winograd43_kernel_transform(weight_data, winograd43_weights, Cin, Cout, opt);
//   // forward, on the bordered input (output + 2 in each direction):
//   winograd43_forward_avx512(bordered, top, winograd43_weights, bias_data, threads, opt);
//
// Positions: b = (m + 2)·p + q, q the row (vertical) transform index, p the
// column one, in the kernel transform, the input transform and the output
// stage alike. Channel runs are cut into blocks of 16 while 16 remain, then
// at most one each of 8, 4, 2, 1; runs of tiles into blocks of 12 while 12
// remain, then at most one each of 8, 4, 2, 1 (27: 12, 12, 2, 1).
// Buffers (floats):
//   kernel_tiles        4-D w = TILE_M·TILE_K, h = B, d = ⌈K/TILE_K⌉,
//                       c = ⌈M/TILE_M⌉; row b of (M tile, K tile): the
//                       channel block of S from ii0, input kk, lane at
//                       ii0·Klen + kk·S + lane (winograd_pack_kernel_tile)
//   input_tile_scratch  one N tile and K tile as the input transform writes
//                       it: the input-channel block of S from kk0, position
//                       b, tile jj, lane at kk0·B·Nlen + (b·Nlen + jj)·S +
//                       lane; one buffer when there are fewer (N tile, K
//                       tile) pairs than workers, else one channel per worker
//   input_tiles         the whole transformed input, 4-D w = TILE_N·TILE_K,
//                       h = B, d = K tiles, c = N tiles; row b: the tile
//                       block of S from jj0, input kk, lane at jj0·Klen +
//                       kk·S + lane (winograd_pack_input_tile)
//   product_scratch     one channel per worker: the block of S channels
//                       from ii0, position b, tile jj, lane at ii0·B·Nlen +
//                       (b·Nlen + jj)·S + lane
//
// Order of work: every (N tile, K tile) input-transformed and packed, N
// tiles outer; then per M tile, per N tile the K tiles' products (one chain
// of fused multiply-adds per sum, inputs ascending) and the output stage.
//
// Tile sizes (winograd_tile_sizes) depend on M, K, the thread count and the
// processor's L2 size and cores; the weights are tiled with the thread count
// of create_pipeline and a forward must pass the same count. The rule is
// baseline code (x86/convolution_avx512_tiles.cc) and runs on any processor.
//
// Threads: everything runs on the calling thread; the thread count shapes
// the tiles and the scratch, of which this thread uses worker 0's part. Ownership: the kernel
// transforms (re)create their Mat on the default heap and leave it empty when memory runs out; the
// forwards take scratch from opt.temp_alloc and release it. Errors: the forwards return 0, -100
// when scratch cannot be allocated and -1 (logged) for blobs that do not fit together.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_AVX512_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_AVX512_H_

#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// What the tile sizes read from the processor.
struct WinogradCpu {
  int l2_cache_size;
  int physical_core_count;
  int default_thread_count;
};
WinogradCpu winograd_cpu();

// TILE_M and TILE_K (multiples of 16) always, TILE_N (a multiple of 4) only
// when N > 0; a thread count of 0 means the default one.
void winograd_tile_sizes_for(const WinogradCpu& cpu,
                             int M,
                             int N,
                             int K,
                             int& TILE_M,
                             int& TILE_N,
                             int& TILE_K,
                             int thread_count);
void winograd_tile_sizes(int M,
                         int N,
                         int K,
                         int& TILE_M,
                         int& TILE_N,
                         int& TILE_K,
                         int thread_count);

// The transformed values of one 3x3 kernel g (row-major), at positions
// b = (m + 2)·p + q.
void winograd_transform_kernel(int m, const float* g, float* U);

// The input transforms of the three kinds (B = (m + 2)² positions): tiles
// j … j + Nlen − 1 (row after row, ⌈(w − 2) / m⌉ to a row of the bordered
// input of width w; values past its edges read as zero) and scalar input
// channels k … k + Klen − 1 (multiples of the input's packing) into the data
// of `input_tile_scratch`, at least B·Nlen·Klen floats: the channels cut
// into blocks of 16, then at most one of 8, 4 and 2, then single ones; the
// block of S channels from kk0 from float kk0·B·Nlen on, its position b of
// tile jj for channel kk at (b·Nlen + jj)·S + (kk − kk0).
void winograd23_input_transform(const Mat& bordered,
                                Mat& input_tile_scratch,
                                int j,
                                int Nlen,
                                int k,
                                int Klen);
void winograd43_input_transform(const Mat& bordered,
                                Mat& input_tile_scratch,
                                int j,
                                int Nlen,
                                int k,
                                int Klen);
void winograd63_input_transform(const Mat& bordered,
                                Mat& input_tile_scratch,
                                int j,
                                int Nlen,
                                int k,
                                int Klen);

// Layout 1 -> 2 for one (M tile, K tile): `scratch` holds position b of the
// kernel of output ii, input kk at (ii·Klen + kk)·B + b; row b of the
// kernel_tiles slice (a 2-D view, w = TILE_M·TILE_K, h = B) gets the channel
// blocks of S from ii0, per input kk their S values, at ii0·Klen + kk·S.
void winograd_pack_kernel_tile(const float* scratch, Mat& kernel_tiles, int B, int Mlen, int Klen);
// Layout 3 -> 4 for one (N tile, K tile): `input_tile_scratch` holds the
// channel block of S from kk0 at kk0·B·Nlen, its position b of tile jj at
// (b·Nlen + jj)·S + lane; row b of the input_tiles slice gets the tile
// blocks of S from jj0 (12s, then 8, 4, 2, 1), per input kk their S values,
// at jj0·Klen + kk·S.
void winograd_pack_input_tile(const Mat& input_tile_scratch,
                              Mat& input_tiles,
                              int B,
                              int Nlen,
                              int Klen);
// T_b += U_b · V_b for one M tile, N tile and K tile (from zero when k is
// 0) into the products: the channel block of S from ii0 at ii0·B·Nlen, its
// position b of tile jj at (b·Nlen + jj)·S + lane.
void winograd_batched_gemm(const Mat& kernel_tiles,
                           const Mat& input_tiles,
                           float* product_scratch,
                           int B,
                           int Mlen,
                           int Nlen,
                           int k,
                           int Klen);

void winograd23_kernel_transform(const Mat& weight_data,
                                 Mat& kernel_tiles,
                                 int Cin,
                                 int Cout,
                                 const NetOptions& opt);
void winograd43_kernel_transform(const Mat& weight_data,
                                 Mat& kernel_tiles,
                                 int Cin,
                                 int Cout,
                                 const NetOptions& opt);
void winograd63_kernel_transform(const Mat& weight_data,
                                 Mat& kernel_tiles,
                                 int Cin,
                                 int Cout,
                                 const NetOptions& opt);

// The drivers, called by the layer's forward on the bordered input (the
// input with the convolution's pads added, top.w + 2 x top.h + 2; packing
// 1, 4, 8 or 16) into the created top (Cout / P channels of packing P), with
// the kernel transform's tiles for the same counts and thread count, and
// the bias (no data: none). The bias is added as each output is stored; no
// activation (the layer's activation layer runs on the top afterwards).
int winograd23_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt);
int winograd43_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt);
int winograd63_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt);

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_AVX512_H_
