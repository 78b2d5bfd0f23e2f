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
// at most one each of 8, 4, 2, 1; a run of tiles is one block up to 16
// tiles where the channel blocks go alone (fewer than 24 tiles in the N
// tile), else as few blocks of at most 12 as cover it, of near-equal sizes
// (49: 10, 10, 10, 10, 9).
// Buffers (floats):
//   kernel_tiles  4-D w = TILE_M·TILE_K, h = B, d = ⌈K/TILE_K⌉,
//                 c = ⌈M/TILE_M⌉; row b of (M tile, K tile): the channel
//                 block of S from ii0, input kk, lane at ii0·Klen + kk·S + lane;
//                 or, at F(4,3) and F(6,3) where 4·B·M·K bytes outgrow
//                 sixteen times the L2 cache, the kernels untransformed:
//                 w = 9·TILE_M·TILE_K, h = 1, the block's input kk, tap e,
//                 lane at ii0·Klen·9 + (kk·9 + e)·S + lane (each forward
//                 transforms them 8 inputs at a time, to the values the
//                 transformed form would hold: a layer whose transformed
//                 weights stream from memory in every forward reads a
//                 quarter of the bytes or less; resnet18 16 % faster on a
//                 2 MB-L2 core with 12 GB/s from memory)
//   input tiles   of the N tile (or run) at hand: 4-D w = TILE_N·TILE_K,
//                 h = B, d = K tiles, c = 1; row b: tile block of S from
//                 jj0, input-channel block of Sk from kk0, its tile r and
//                 input kk at jj0·Klen + kk0·S + r·Sk + kk (each tile's
//                 transform stored as the input transform leaves it,
//                 channels in the lanes)
//   products      the block of S channels from ii0, position b, tile jj,
//                 lane at ii0·B·Nlen + (b·Nlen + jj)·S + lane
//
// Order of work: the frame input-transforms, multiplies and
// output-transforms all tiles of an N tile in turn. Where the
// transformed inputs and one M tile's products of an N tile would outgrow
// half the L2 cache while all weights fit in it, it takes the three stages
// in turn over runs of near-equal lengths, each at most a multiple of 12
// tiles (the buffers then laid out as above with Nlen the run's length), so
// each stage reads the one before while cached (16 to 64 channels on 55 x 55
// 1.16x faster; the CRNN's 32 to 64 and 64 to 64 layers over 200-wide planes
// together 1.1-1.2x). Each sum still runs over the inputs in the same order:
// the outputs are the same to the bit.
//
// Tile sizes (winograd_tile_sizes) depend on M, K, the thread count and the
// processor's L2 size and cores; the weights are tiled with the thread count
// of create_pipeline and a forward must pass the same count. The rule is
// baseline code (x86/convolution_avx512_tiles.cc) and runs on any processor.
//
// Threads: everything runs on the calling thread; the thread count only
// shapes the tiles. Ownership: the kernel transforms (re)create their Mat on
// the default heap and leave it empty when memory runs out; the forwards
// take scratch from opt.temp_alloc and release it. Errors: the forwards
// return 0, -100 when scratch cannot be allocated and -1 (logged) for blobs
// that do not fit together.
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

// The transformed values of one 3x3 kernel g (row-major) and of one input
// tile d ((m + 2)² values, row-major), at positions b = (m + 2)·p + q.
void winograd_transform_kernel(int m, const float* g, float* U);
void winograd_transform_input(int m, const float* d, float* V);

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

int winograd23_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt);
// The same, storing each output through activation_type (1 ReLU, 2 leaky
// ReLU of slope a0, 3 clip to [a0, a1]; any other value: none).
int winograd23_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt,
                              int activation_type,
                              float a0,
                              float a1);
int winograd43_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt);
// The same, storing each output through activation_type (1 ReLU, 2 leaky
// ReLU of slope a0, 3 clip to [a0, a1]; any other value: none).
int winograd43_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt,
                              int activation_type,
                              float a0,
                              float a1);
int winograd63_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt);
// The same, storing each output through activation_type (1 ReLU, 2 leaky
// ReLU of slope a0, 3 clip to [a0, a1]; any other value: none).
int winograd63_forward_avx512(const Mat& bordered,
                              Mat& top,
                              const Mat& kernel_tiles,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt,
                              int activation_type,
                              float a0,
                              float a1);

// F(m,3) (m = 2, 4 or 6) on the input without its border: `input` stands
// at (pad_left, pad_top) in a zero-bordered plane of top.w + 2 x top.h + 2
// (pads from 0, the input within the plane), and the input transform reads
// zeros outside it instead of a bordered copy. Outputs as the forwards
// above on that bordered copy, to the bit; activation_type as there.
int winograd_forward_unbordered_avx512(int m,
                                       const Mat& input,
                                       int pad_left,
                                       int pad_top,
                                       Mat& top,
                                       const Mat& kernel_tiles,
                                       const Mat& bias_data,
                                       int thread_count,
                                       const NetOptions& opt,
                                       int activation_type,
                                       float a0,
                                       float a1);

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_AVX512_H_
