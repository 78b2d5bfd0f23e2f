// The int8 algorithms of Convolution_avx512: exact int32 sums of an int8
// convolution, built from pairs of int8 values widened to int16 and summed by
// the 16-bit pair multiply-add into int32 lanes (no int8 dot-product
// instruction). Convolution_avx512 prepares the weights of one algorithm at
// load and runs it between the shared quantisation and dequantisation steps
// of Convolution_sse2.
//
//   // create_pipeline (M output, C input channels, maxk kernel points):
//   conv_int8_pack_weights_packed_avx512(weight_data, weight_packed, M, C, maxk);
//   // forward, on the padded int8 input (packing 1, 8 or 16):
//   conv_int8_packed_avx512(padded, int32_sums, weight_packed, kw, kh, dx, dy, sx, sy);
//   // or the im2col-gemm (input packing 8 when pack8, else 1), tiles planned
//   // for the same thread count at load and forward:
//   conv_int8_pack_weights_gemm_avx512(weight_data, weight_gemm, M, C, maxk, pack8, threads);
//   conv_int8_im2col_gemm_avx512(padded, int32_sums, weight_gemm, kw, kh, dx, dy, sx, sy,
//                                threads, opt);
//
// Block cut: a count is cut from 0 upward into blocks of 16 while 16 remain,
// then at most one block each of 8, 4, 2 and 1 (output channels here).
//
// Packed direct layout (weight_packed): input channels are cut into steps of
// 16 while 16 remain, one step of 8, steps of 2, one step of 1 (no step of
// 4). A 3-D Mat (maxk, steps, output blocks) of element size B0 × S0 (the
// first block's and the first step's sizes); output block j owns channel j
// and holds, gap-free from its start, for each step (S channels from q) and
// each kernel point t, a record of B × S bytes; w(b, s) = weight(o + b,
// q + s, t):
//   B 16, 8, 4   S ≥ 2: byte g·2B + 2b + e = w(b, 2g + e)   S 1: byte b = w(b, 0)
//   B 2          S 16, 8: byte b·S + s   S 2: byte 2s + b   S 1: byte b
//   B 1          byte s
//
// int32 sums: a 3-D Mat of packing 1 or 4 (elemsize 4 × packing); every sum
// is stored once (no accumulation into the blob). Sums wrap modulo 2^32.
//
// Levels: the tile rules and the weight layouts (conv_*_choose_tiles_*,
// conv_int8_pack_weights_*, conv_int8_winograd*_pack_weights_*,
// winograd_pack_kernel_tile_int8) are baseline code
// (x86/convolution_avx512_tiles.cc, x86/convolution_avx512_layouts.cc) and
// run on any processor; the rest needs AVX-512.
//
// Threads: every routine runs on the calling thread and keeps no state.
// Ownership: the weight layouts (re)create their output on the default heap
// and leave it empty when it cannot be allocated. Errors: the kernels check
// nothing; callers keep to the layouts and shapes above.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_INT8_AVX512_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_INT8_AVX512_H_

#include <cstdint>

#include "nn_runtime/layer/x86/gemm_x86.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// The number of blocks of the block cut of `count`.
inline int conv_int8_block_count(int count) {
  return count / 16 + (count / 8) % 2 + (count / 4) % 2 + (count / 2) % 2 + count % 2;
}
// The number of input-channel steps of the packed layout (16s, one 8, 2s, 1).
inline int conv_int8_step_count(int count) {
  return count / 16 + (count % 16) / 8 + (count % 8) / 2 + count % 2;
}

// ------------------------------------------------------------- tile sizes

// The float Winograd rule, which the int8 Winograd weights and drivers share
// (half the L2 for an M × K tile, its N share), and the im2col-GEMM rule
// (the whole L2, K tiles up to (L2 - 64) / 16). M output channels, N columns
// (output pixels or Winograd tiles; N < 1 leaves *tile_n as it was), K the
// reduction length; a thread count of 0 is the default count. tile_m and
// tile_k are multiples of 16 and do not depend on N; tile_n a multiple of 4,
// 4 when the tile_m × tile_k tile fills the budget. The processor's facts
// (L2 size, physical cores, default thread count) are
// sse2::conv_int8_cpu_shape()'s: this processor's, or those a test set, so
// that the weight layouts and the drivers, which ask these two rules, cut
// the same tiles. An M or K below 1 is taken as 1 (described: a division by
// zero).
void conv_choose_tiles_avx512(int M,
                              int N,
                              int K,
                              int* tile_m,
                              int* tile_n,
                              int* tile_k,
                              int threads);
void conv_choose_tiles_im2col_avx512(int M,
                                     int N,
                                     int K,
                                     int* tile_m,
                                     int* tile_n,
                                     int* tile_k,
                                     int threads);

// Every call of the two rules, seen by a probe that tests set (null, the
// default, sets none): the rule, its arguments and the tiles it chose
// (tile_n 0 when N < 1). The probe runs on the caller's thread.
enum class ConvTileRuleAvx512 { kWinograd, kIm2col };
struct ConvTileCallAvx512 {
  ConvTileRuleAvx512 rule;
  int M, N, K, threads;
  int tile_m, tile_n, tile_k;
};
using ConvTileProbeAvx512 = void (*)(const ConvTileCallAvx512& call);
void set_conv_tile_probe_avx512(ConvTileProbeAvx512 probe);

// ------------------------------------------------------------- packed direct

// weight_data: M × C × maxk int8 weights (output channel, input channel,
// kernel point).
void conv_int8_pack_weights_packed_avx512(const Mat& weight_data,
                                          Mat& weight_packed,
                                          int M,
                                          int C,
                                          int maxk);
// `input`: the padded int8 input, packing 1, 8 or 16; `sums`: created by the
// caller, packing 1 or 4, of the output's size.
void conv_int8_packed_avx512(const Mat& input,
                             Mat& sums,
                             const Mat& weight_packed,
                             int kernel_w,
                             int kernel_h,
                             int dilation_w,
                             int dilation_h,
                             int stride_w,
                             int stride_h);

// ------------------------------------------------------------- im2col-gemm

// weight_gemm: a 3-D Mat (tile_m × tile_k, K tiles, M tiles) of bytes, tiles
// from conv_choose_tiles_im2col_avx512(M, 0, K = C × maxk, threads); the tile
// of (M tile a, K tile c) at channel a, row c holds its rows × columns in
// the pair-interleaved order (rows cut by the block cut; per block of R rows
// from r0: for each column pair, each row's two values; then, for an odd
// column count, each row's last value). Columns: `pack8` (the input comes
// at packing 8) groups of 8 input channels, then kernel points, then the 8
// channels; else input channel, then kernel point.
void conv_int8_pack_weights_gemm_avx512(const Mat& weight_data,
                                        Mat& weight_gemm,
                                        int M,
                                        int C,
                                        int maxk,
                                        bool pack8,
                                        int threads);
// The int32 sums of the padded int8 input (packing 1 or 8, as the weights
// were laid out for) by input tiles packed once, times the weight tiles;
// tiles planned for `threads` as the weights were. 0, or -100 when the
// scratch (from opt.temp_alloc) cannot be had. Empty convolutions (no
// output, channel or reduction) write nothing.
int conv_int8_im2col_gemm_avx512(const Mat& input,
                                 Mat& sums,
                                 const Mat& weight_gemm,
                                 int kernel_w,
                                 int kernel_h,
                                 int dilation_w,
                                 int dilation_h,
                                 int stride_w,
                                 int stride_h,
                                 int threads,
                                 const NetOptions& opt);

// One input tile of the gemm at tile.data: output positions pos_start ..
// + pos_count - 1 (row by row over the output; blocks of 16, 8, 4, 2, 1) by
// reduction indices k_start .. + k_count - 1 (packing 1: channel, then
// kernel point; packing 8: channel group, kernel point, lane), in the
// pair-interleaved order of the weight tiles with positions for rows:
// exactly pos_count × k_count bytes. With packing 8, k_start and k_count
// are multiples of 8. Other packings write nothing. One packer per fixed
// shape (kernel, stride; dilation 1 but for k1s2, which ignores it), and
// the general one for any.
void conv_int8_im2col_k1s1_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count);
void conv_int8_im2col_k1s2_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count);
void conv_int8_im2col_k3s1_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count);
void conv_int8_im2col_k3s2_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count);
void conv_int8_im2col_k5s1_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count);
void conv_int8_im2col_k5s2_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count);
void conv_int8_im2col_k7s2_avx512(const Mat& input,
                                  Mat& tile,
                                  int pos_start,
                                  int pos_count,
                                  int k_start,
                                  int k_count);
void conv_int8_im2col_general_avx512(const Mat& input,
                                     Mat& tile,
                                     int pos_start,
                                     int pos_count,
                                     int k_start,
                                     int k_count,
                                     int kernel_w,
                                     int kernel_h,
                                     int dilation_w,
                                     int dilation_h,
                                     int stride_w,
                                     int stride_h);

// One weight tile (row_count × k_count) times one input tile (k_count ×
// pos_count) into output rows row_start .. and positions pos_start ..:
// the sums start from 0 when k_start is 0, else from `partial` (the
// thread's slice, tile_m × tile_n int32); they go to `partial` unless this
// is the last reduction tile (k_start + tile_k >= K), which writes them to
// `output` (int32, any packing whose groups the row blocks fill). `widened`:
// room for (k_count / 2 + 1) × 16 int32.
void conv_int8_gemm_tile_avx512(const int8_t* weight_tile,
                                const int8_t* input_tile,
                                int32_t* partial,
                                int32_t* widened,
                                Mat& output,
                                int row_start,
                                int row_count,
                                int pos_start,
                                int pos_count,
                                int k_start,
                                int k_count,
                                int K,
                                int tile_k);

// ------------------------------------------------------------- winograd

// 3x3 stride 1 by Winograd F(4,3) (6 x 6 transformed tiles of 4 x 4 outputs,
// B = 36 positions) or F(2,3) (4 x 4 of 2 x 2, B = 16); position p = n·u + v,
// u along x (columns), v along y (rows). Integer transforms: the kernel's G
// (F(4,3): rows (6,0,0), (-4,-4,-4), (-4,4,-4), (1,2,4), (1,-2,4), (0,0,6);
// F(2,3): (2,0,0), (1,1,1), (1,-1,1), (0,0,2)), the input's T and the
// output's A make Y = 576 S (F(4,3)) or 4 S (F(2,3)) modulo 2^32 for the
// convolution sum S. The output recovers S exactly for |S| < 2^25 (F(4,3):
// Y >> 6 times 9's inverse modulo 2^26, sign-extended from 26 bits) and
// |S| < 2^29 (F(2,3): Y >> 2); the layer keeps each kind to weights whose
// sums stay there.
//
// Weights: a 4-D Mat (tile_m × tile_k, B, C tiles, M tiles) of element size
// 4 (F(4,3)) or 2 (F(2,3)) holding int16 values; tiles from
// conv_choose_tiles_avx512(M, 0, C, threads); row b of tile (a, c) (at
// (a · cstep + c · w · B) elements) holds the tile's U[b] in the
// pair-interleaved order (output channels for rows, input channels for
// columns); rows are w × elemsize bytes apart. Each tile is transformed into
// a kernel scratch of B × tile_m × tile_k elements of the same size (from
// the heap, one channel per thread, of which this thread uses the first)
// and packed from there.
void conv_int8_winograd43_pack_weights_avx512(const Mat& weight_data,
                                              Mat& weights,
                                              int M,
                                              int C,
                                              int threads);
void conv_int8_winograd23_pack_weights_avx512(const Mat& weight_data,
                                              Mat& weights,
                                              int M,
                                              int C,
                                              int threads);
// The drivers: `input` padded (packing 1, 8 or 16), `sums` created (packing
// 1 or 4). 0, or -100 when the scratch (opt.temp_alloc) cannot be had. The
// scratch, for T planned threads (`threads`, 0 for the default count): the
// whole transformed input (4-D: tile_n × tile_k, B, K tiles, N tiles; int16
// values in elements of 4 bytes for F(4,3), 2 for F(2,3)), made first and
// kept to the end; the transform scratch (B × tile_n × tile_k elements of
// that size: one buffer when T ≥ 2 and there are fewer (N tile, K tile)
// pairs than T, else a 3-D buffer of one row per thread), given back before
// the sum scratch (B × tile_m × tile_n int32, one row per thread) is made.
// The calling thread is thread 0 and uses row 0.
int conv_int8_winograd43_avx512(const Mat& input,
                                Mat& sums,
                                const Mat& weights,
                                int threads,
                                const NetOptions& opt);
int conv_int8_winograd23_avx512(const Mat& input,
                                Mat& sums,
                                const Mat& weights,
                                int threads,
                                const NetOptions& opt);

// The kernel-tile packer of the weight preparation (once per (M tile, K
// tile), at load): the kernel transforms of one tile (scratch value (ii ×
// max_kk + kk) × B + b, B positions) into the rows of `tile` (data, w,
// elemsize; row b at b × w × elemsize bytes), pair-interleaved (output
// channels for rows, input channels for columns); nothing else of a row is
// written, nothing at all for B below 1. The steps of a driver. input: the transformed windows of
// tiles tile_start .. and channels k_start .. into scratch.data: channel blocks (16s, one 8, 2s,
// one 1) one after another, each [position][tile][channel]. pack_b: that
// scratch into the rows of a B tile, pair-interleaved (tiles for rows,
// channels for columns). gemm: row b of the A tile times row b of the B
// tile, for every b, into `slice` (channel blocks of H from r0, then b, then
// tiles, each tile's H sums together: r0·B·max_jj + b·H·max_jj + t·H + r -
// r0), from zero when k is 0, else added. output: the slice into the sums'
// channels i .. and tiles j .. (outputs past the sums' edge not stored).
void winograd_pack_kernel_tile_int8(const int16_t* scratch,
                                    Mat& tile,
                                    int B,
                                    int max_ii,
                                    int max_kk);
void conv_int8_winograd43_input_avx512(const Mat& input,
                                       Mat& scratch,
                                       int tile_start,
                                       int tile_count,
                                       int k_start,
                                       int k_count);
void conv_int8_winograd23_input_avx512(const Mat& input,
                                       Mat& scratch,
                                       int tile_start,
                                       int tile_count,
                                       int k_start,
                                       int k_count);
void conv_int8_winograd_pack_b_avx512(const Mat& scratch, Mat& tile, int B, int max_jj, int max_kk);
void conv_int8_winograd_gemm_avx512(const Mat& a_tile,
                                    const Mat& b_tile,
                                    int32_t* slice,
                                    int B,
                                    int max_ii,
                                    int max_jj,
                                    int k,
                                    int max_kk,
                                    bool last);
void conv_int8_winograd43_output_avx512(const int32_t* slice,
                                        Mat& sums,
                                        int i,
                                        int max_ii,
                                        int j,
                                        int max_jj);
void conv_int8_winograd23_output_avx512(const int32_t* slice,
                                        Mat& sums,
                                        int i,
                                        int max_ii,
                                        int j,
                                        int max_jj);

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_INT8_AVX512_H_
