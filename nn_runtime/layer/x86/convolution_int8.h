// The int8 paths of the baseline convolution: exact int32 sums of int8
// inputs and weights by three algorithms, which `Convolution_sse2` turns into
// fp32 or int8 outputs. The SSE2 routines serve every x86 processor.
//
//   // create_pipeline, once (K_in input channels, M output channels):
//   conv_im2col_gemm_int8_pack_weights(weight_data, weight_gemm_int8, M, K_in, 9, pack8, threads);
//   // forward, on the padded int8 input:
//   conv_im2col_gemm_int8_sse2(padded, int32_sums, weight_gemm_int8, 3, 3, 1, 1, 1, 1, threads,
//                              opt);
//
// Algorithms:
//   winograd F(4,3) / F(2,3)  3x3 stride 1: the int8 input is transformed into
//            int16 components (F(4,3): 6x6 windows, 36 components; F(2,3): 4x4,
//            16), multiplied per component with the integer-transformed
//            weights and turned back into pixels. The value before the final
//            division is exactly 576 (F(4,3)) or 4 (F(2,3)) times the int8
//            sum S, taken modulo 2^32. F(2,3) divides by shifting, exact
//            while 4 |S| < 2^31: K_in · 9 · 128 · 127 · 4 < 2^31, K_in ≤ 3669
//            (kMaxInt8F23Channels; more are refused). F(4,3) recovers S
//            from its value modulo 2^26 (576 = 64 · 9: a shift, then 9's
//            inverse modulo 2^32), exact while |S| < 2^25: at full scale
//            K_in · 9 · 128 · 127 < 2^25, K_in ≤ 229; the classes take
//            F(4,3) only for weights whose sums stay there
//            (Convolution_sse2::exact_int8_algorithm).
//   im2col-gemm  any geometry: the input unfolded into B tiles (one column
//            per output pixel), multiplied with A tiles of weights.
//   packed direct  any geometry: output channels in blocks of 4, 2, 1 and
//            input channels in blocks of 8, 2, 1 over a kernel offset table.
//
// Tiles: the A and B tiles hold the reduced index in pairs (κ, κ + 1) for the
// 16-bit multiply-add: a tile of len_m rows holds rows in groups of 4, then
// one of 2, then one of 1 (B tiles: columns in groups of 8, 4, 2, 1); a group
// of g rows starting at row r0 holds, for each pair, each row's two values
// (2g values), and after the pairs, when len_k is odd, one value per row; the
// group occupies values r0 · len_k .. (r0 + g) · len_k - 1.
//
// K order of the gemm (input channel i, kernel position t of kernel_area):
// kernel_area 1: i; input packing 8: (i / 8) · 8 · kernel_area + t · 8 + i % 8;
// else i · kernel_area + t. With packing 8 every K block starts at a multiple
// of 8 (k_tile is rounded up to one).
//
// Block sizes (multiples of 4): conv_int8_winograd_choose_tiles_sse2 (the
// baseline's Winograd), conv_int8_choose_tiles_fma (the same rule, the FMA,
// AVX and XOP families' Winograd) and conv_int8_choose_tiles_sse2 (every
// 128-bit family's im2col-gemm) from the L2 size, the physical core count and
// the thread count of conv_int8_cpu_shape(); m_tile and k_tile do not depend
// on N. The weights are blocked with the load-time thread count; a forward
// must pass the same one (a weight Mat blocked for other tiles is refused
// with -1, logged).
//
// Winograd buffers (int16 unless said; Winograd component q = T · h + v, v
// vertical):
//   weights      4-D w = m_tile · k_tile, h = C, d = K blocks, c = M blocks
//                (element size 2 for F(2,3), 4 for F(4,3), values at int16
//                offsets from the row's start): row q of (M block, K block) is
//                the A tile of component q
//   scratch      one (N block, K block): channel c of group (c0, g) (groups
//                of 8, then 2, then 1), component q, tile t at
//                c0 · C · n_count + q · n_count · g + t · g + (c - c0)
//   packed input 4-D w = n_tile · k_tile, h = C, d = K blocks, c = N blocks:
//                row q is the B tile of component q
//   accumulator  int32, one (M block, N block): row r of group (r0, g),
//                component q, tile t at r0 · C · n_count + q · n_count · g +
//                t · g + (r - r0), after the last K block
// The drivers' scratch (from opt.temp_alloc): the packed input with element
// size 4 for F(4,3) and 2 for F(2,3) (AVX2: 2); the transform scratch of the
// same element size, n_tile · k_tile · C elements, one buffer when two or
// more threads are planned and there are fewer (N block, K block) pairs than
// threads, else one channel per thread; the accumulators, one channel per
// thread. The weight transforms' kernel scratch (default heap): m_tile ·
// k_tile · C elements of the weights' element size, one channel per thread
// of the options' num_threads. The im2col-gemm's accumulation tiles, made
// only when K is cut: n_tile · m_tile int32, one channel per thread.
//
// int32_sums: outw × outh, packing 4 (with M a multiple of 4) or 1.
// Threads: every routine runs on the calling thread; the thread count only
// shapes the blocks and the per-worker scratch (a count of 0 plans for the
// default count, as the tile rules read it), of which each loop takes the
// channel of current_thread_index, always the first. Ownership: the weight transforms (re)create their output
// on the default heap; the drivers take scratch from opt.temp_alloc and
// release it. Errors: the drivers return 0, -100 when scratch cannot be
// allocated, -1 (logged) for blobs that do not fit together; the weight
// transforms leave their output empty when memory runs out. The tile routines
// check nothing: callers keep to the layouts above.
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION_INT8_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION_INT8_H_

#include <cstdint>

#include "nn_runtime/layer/x86/gemm_x86.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace sse2 {

// The most input channels whose F(2,3) sums stay exact at full scale
// (above); the driver refuses more.
constexpr int kMaxInt8F23Channels = 3669;

// ------------------------------------------------------------- tile sizes

// Winograd: M output channels, N tiles (0: not at hand, n_tile untouched), K
// input channels; threads 0 is the default count.
void conv_int8_winograd_choose_tiles_sse2(int M,
                                          int N,
                                          int K,
                                          int* m_tile,
                                          int* n_tile,
                                          int* k_tile,
                                          int threads);
// The FMA, AVX and XOP families' Winograd rule: the same sizes.
void conv_int8_choose_tiles_fma(int M,
                                int N,
                                int K,
                                int* m_tile,
                                int* n_tile,
                                int* k_tile,
                                int threads);
// im2col: M output channels, N output pixels, K = kernel area × K_in.
void conv_int8_choose_tiles_sse2(int M,
                                 int N,
                                 int K,
                                 int* m_tile,
                                 int* n_tile,
                                 int* k_tile,
                                 int threads);
// The rules read conv_int8_cpu_shape(); counts below 1 (M, K, cores,
// threads after the default) count as 1.

// ------------------------------------------------------------- weights

// weight_data: M × K_in × kernel_area int8 weights (output channel, input
// channel, kernel position).
// Winograd (3x3): `out` becomes the transformed weights blocked with the
// winograd tiles of (M, 0, K_in, threads).
void conv3x3s1_winograd23_int8_pack_weights(const Mat& weight_data,
                                            Mat& out,
                                            int M,
                                            int K_in,
                                            int threads);
void conv3x3s1_winograd43_int8_pack_weights(const Mat& weight_data,
                                            Mat& out,
                                            int M,
                                            int K_in,
                                            int threads);
// im2col: 3-D w = m_tile · k_tile, h = K blocks, c = M blocks of bytes; row
// kb of channel ib is the A tile of (M block ib, K block kb). `pack8`: the
// input comes with packing 8 (K order above, k_tile a multiple of 8).
void conv_im2col_gemm_int8_pack_weights(const Mat& weight_data,
                                        Mat& out,
                                        int M,
                                        int K_in,
                                        int kernel_area,
                                        bool pack8,
                                        int threads);
// Packed direct: 3-D w = kernel_area, h = K_in / 8 + (K_in % 8) / 2 + K_in % 2,
// c = M / 4 + (M % 4) / 2 + M % 2, element size a × b (a = 4, 2, 1 by M ≥ 4,
// ≥ 2; b = 8, 2, 1 by K_in ≥ 8, ≥ 2). Channel L / 4 + (L % 4) / 2 + L % 2 holds
// the output group starting at L; inside it, densely, for each input group
// (8s, then 2s, then 1), for each kernel position, the group's weights:
//   out 4 × in 8: for each input pair, for each output lane, the pair
//   4 × 2: for each output lane, the 2 inputs     4 × 1: output lanes
//   2 × 8: for each output lane, the 8 inputs     2 × 2: for each input, the
//   2 outputs   2 × 1: output lanes   1 × b: the inputs
void conv_packed_int8_pack_weights(const Mat& weight_data,
                                   Mat& out,
                                   int M,
                                   int K_in,
                                   int kernel_area);

// ------------------------------------------------------------- im2col

// Unfold columns j .. j + len_n - 1 (output pixels, row by row) and reduced
// values k .. k + len_k - 1 of a padded int8 input (packing 1 or 8; with 8, k
// and len_k multiples of 8) into one B tile at `tile`.data. The K order: with
// packing 1 channel · area + t, with 8 (group · area + t) · 8 + lane.
void conv_int8_im2col_k1s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k);
void conv_int8_im2col_k3s1(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k);
void conv_int8_im2col_k3s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k);
void conv_int8_im2col_k5s1(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k);
void conv_int8_im2col_k5s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k);
void conv_int8_im2col_k7s2(const Mat& bottom, Mat& tile, int j, int len_n, int k, int len_k);

// ------------------------------------------------------------- winograd tiles

// The input transforms: tiles first_tile .. + tile_count - 1 (row by row over
// the output, (w - 2 + m - 1) / m per row) and scalar channels first_channel
// .. + channel_count - 1 of `bottom` into the scratch at `scratch`.data.
void conv_int8_winograd_f43_input_sse2(const Mat& bottom,
                                       Mat& scratch,
                                       int first_tile,
                                       int tile_count,
                                       int first_channel,
                                       int channel_count);
void conv_int8_winograd_f23_input_sse2(const Mat& bottom,
                                       Mat& scratch,
                                       int first_tile,
                                       int tile_count,
                                       int first_channel,
                                       int channel_count);
// The scratch of one (N block, K block) into the packed view (rows C, row q
// at data + q · w · elemsize).
void conv_int8_pack_tile_sse2(const Mat& scratch,
                              Mat& packed_view,
                              int C,
                              int n_count,
                              int k_count);
// Adds one K block's products into the accumulator of one (M block, N
// block); k_start 0 starts from zero. The sums wrap modulo 2^32.
void conv_int8_gemm_tile_sse2(const Mat& weights_view,
                              const Mat& packed_view,
                              int32_t* accumulator,
                              int C,
                              int m_count,
                              int n_count,
                              int k_start,
                              int k_count,
                              bool last_block);

// ------------------------------------------------------------- drivers

// padded: int8, packing 8 or 1, (outw + 2) × (outh + 2) for Winograd;
// int32_sums: created by the caller (outw × outh, M channels); weights from
// the matching pack_weights with the same thread count.
int conv3x3s1_winograd43_int8_sse2(const Mat& padded,
                                   Mat& int32_sums,
                                   const Mat& weights,
                                   int thread_count,
                                   const NetOptions& opt);
int conv3x3s1_winograd23_int8_sse2(const Mat& padded,
                                   Mat& int32_sums,
                                   const Mat& weights,
                                   int thread_count,
                                   const NetOptions& opt);
int conv_im2col_gemm_int8_sse2(const Mat& padded,
                               Mat& int32_sums,
                               const Mat& weights,
                               int kernel_w,
                               int kernel_h,
                               int dilation_w,
                               int dilation_h,
                               int stride_w,
                               int stride_h,
                               int thread_count,
                               const NetOptions& opt);
int conv_packed_int8_sse2(const Mat& padded,
                          Mat& int32_sums,
                          const Mat& weights,
                          int kernel_w,
                          int kernel_h,
                          int dilation_w,
                          int dilation_h,
                          int stride_w,
                          int stride_h,
                          const NetOptions& opt);

// ------------------------------------------------------------- AVX2 layouts

// The AVX2 family reads its own weight layouts, built in the baseline objects
// (convolution_int8_sse2.cc): the output channels in groups of 8 first, tiles
// in multiples of 8.
//
// Tile rules. Gemm (`conv_int8_choose_tiles_avx2`), L the L2 size in bytes, T
// the thread count (0: the default count), up8/down8 rounding to multiples of
// 8: TK = down8((L - 32) / 8), at least 8, then K shared evenly among
// ceil(K / TK) tiles and rounded up to 8; TM = up8(M shared among ceil(M /
// 32) parts), at least 8, times min(T, physical cores), then shared evenly
// and rounded up to 8; with T ≥ 2, TM = min(TM, up8(max(TM / T, 1))) (a
// quotient below 2 taken as 1); TN (N > 0 only) = down4((L - TM · TK) /
// (TK + (K > TK ? 4 TM : 0))), at least 4, shared evenly over N and rounded
// up to 4. Winograd (`winograd_int8_choose_tiles_avx2`), L in int16 values
// (L2 / 2): TM = max(down8(sqrt(L / 3)), 8) per core in use, M shared and
// rounded up to 8, split for the threads as above; TK = max(down8(sqrt(L) -
// TM), 8), K shared and rounded up to 8; TN (N > 0 only) = max(down4((L - TM
// · TK) / (TK + 2 TM)), 4), shared over N and rounded up to 4. A weight tile
// that fills L on its own leaves TN at 4 in both rules (the budget is not
// taken below zero), and TM's product with the thread count is bounded (2^24
// rows), so no step overflows.
//
// Gemm weights (`conv_int8_gemm_pack_weights_avx2`): 3-D bytes, w = TM · TK,
// h = ceil(K / TK), c = ceil(M / TM), K in the order above (group g = 8 when
// the input comes with packing 8, else 1: k = ((i / g) · area + t) · g +
// i % g); each A tile holds its rows in groups of 8, then one of 4, 2, 1,
// each group pair-interleaved as in the 128-bit tiles.
//
// Winograd weights (`winograd_int8_f23_prepare_weights_avx2`,
// `winograd_int8_f43_prepare_weights_avx2`): the 4-D Mat of the 128-bit
// layout with element size 2 for both kinds, cut with the Winograd rule
// above: each (M tile, K tile)'s kernels transformed into a kernel scratch
// (kernel of row m, channel kk at (m · k_len + kk) · P, position p next),
// which `winograd_int8_pack_kernel_tile_avx2` packs into the slice, its
// rows' A tiles in groups of 8, 4, 2, 1 rows.
//
// Direct weights (`conv_int8_direct_pack_weights_avx2`): the packed direct
// layout above with a first group width of 8: output groups of 8 while 8
// remain, then one each of 4, 2, 1; the group starting at output channel L is
// channel L / 8 + (L % 8) / 4 + (L % 4) / 2 + L % 2; c = M / 8 + (M % 8) / 4
// + (M % 4) / 2 + M % 2; element size a × b with a = 8 when M ≥ 8. An 8-wide
// group's records: 8 × 8: for each input pair, for each output lane, the
// pair; 8 × 2: for each output lane, the 2 inputs; 8 × 1: the output lanes.
// The groups of 4, 2 and 1 keep the records above.
void conv_int8_choose_tiles_avx2(int M,
                                 int N,
                                 int K,
                                 int* m_tile,
                                 int* n_tile,
                                 int* k_tile,
                                 int threads);
void winograd_int8_choose_tiles_avx2(int M,
                                     int N,
                                     int K,
                                     int* m_tile,
                                     int* n_tile,
                                     int* k_tile,
                                     int threads);
// weight_data as above (M × K_in × kernel area int8); the options give the
// thread count (`num_threads`, 0: the default count) and, for the gemm, the
// input packing (8 with `packing_layout` and K_in a multiple of 8). The
// FMA and AVX classes prepare through these where the processor has AVX2.
void conv_int8_direct_pack_weights_avx2(const Mat& weight_data,
                                        Mat& weight_data_packed,
                                        int input_channels,
                                        int output_channels,
                                        int kernel_w,
                                        int kernel_h);
void conv_int8_gemm_pack_weights_avx2(const Mat& weight_data,
                                      Mat& weight_data_int8_gemm,
                                      int input_channels,
                                      int output_channels,
                                      int kernel_w,
                                      int kernel_h,
                                      const NetOptions& opt);
void winograd_int8_f23_prepare_weights_avx2(const Mat& weight_data,
                                            Mat& weight_data_f23,
                                            int K,
                                            int M,
                                            const NetOptions& opt);
void winograd_int8_f43_prepare_weights_avx2(const Mat& weight_data,
                                            Mat& weight_data_f43,
                                            int K,
                                            int M,
                                            const NetOptions& opt);
// The kernel scratch of one (M tile, K tile) (m_len × k_len kernels of P
// positions, (m · k_len + k) · P + p) into the weight slice (a 2-D view,
// row p at data + p · w · elemsize): per position the pair-interleaved A
// tile, rows in groups of 8, 4, 2, 1.
void winograd_int8_pack_kernel_tile_avx2(const int16_t* kernel_scratch,
                                         Mat& weight_slice,
                                         int P,
                                         int m_len,
                                         int k_len);

// The 128-bit families' weight preparation in the family table's form: the
// layouts above blocked for `opt.num_threads` (0: the default count), the
// gemm's input packing 8 with `packing_layout` and K_in a multiple of 8. The
// Winograd tiles of the baseline family (`_sse2`) come from its rule, those
// of the FMA, AVX and XOP families (`_128`) from conv_int8_choose_tiles_fma.
void conv_int8_winograd43_weights_sse2(const Mat& weight_data,
                                       Mat& out,
                                       int K,
                                       int M,
                                       const NetOptions& opt);
void conv_int8_winograd23_weights_sse2(const Mat& weight_data,
                                       Mat& out,
                                       int K,
                                       int M,
                                       const NetOptions& opt);
void conv_int8_winograd43_weights_128(const Mat& weight_data,
                                      Mat& out,
                                      int K,
                                      int M,
                                      const NetOptions& opt);
void conv_int8_winograd23_weights_128(const Mat& weight_data,
                                      Mat& out,
                                      int K,
                                      int M,
                                      const NetOptions& opt);
void conv_int8_gemm_weights_128(const Mat& weight_data,
                                Mat& out,
                                int input_channels,
                                int output_channels,
                                int kernel_w,
                                int kernel_h,
                                const NetOptions& opt);
void conv_int8_direct_weights_128(const Mat& weight_data,
                                  Mat& out,
                                  int input_channels,
                                  int output_channels,
                                  int kernel_w,
                                  int kernel_h);

// ------------------------------------------------------------- families

// The drivers of one kernel family and the weight preparation whose layouts
// they read (a family's drivers read only its own packers' weights):
//   sse2   the baseline's own (SSE2), on the 128-bit layouts
//   avx    the AVX class's own: the same 128-bit code, VEX-encoded, with the
//          SSE4.1 widening and 32-bit multiply (no FMA)
//   fma    the FMA class's own, likewise
//   avx2   the AVX2 layouts on 256-bit vectors: 8-channel direct blocks;
//          gemm and Winograd blocks of 8 rows (the 8 × 8 block: a row-pair
//          vector against the column pairs rotated by 0-3 lanes within each
//          128-bit half, and the same with the rows' halves exchanged; 8
//          accumulators, turned into columns by a fixed blend network on the
//          last K tile), 4 × 8 and the narrower ones
//          (internal/convolution_int8_blocks.h). The block bounds the gemm's
//          speed: per pair its 8 vpmaddwd come with 8 vpaddd, 4 lane moves (a
//          half exchange, three rotations) and the widening of both operands
//          on the same vector ports (figures in docs/benchmarks.md)
//   xop    the multiply-adds as XOP multiply-accumulates (vpmadcswd,
//          vpmacswd, vpmacsdd) and the byte widening as a vpperm, on the
//          128-bit layouts; built on every machine, run only where the
//          processor has XOP
// The 128-bit families' gemm and Winograd blocks: 4 × 8 (a row-pair vector
// and its halves exchanged against columns 0-3 and 4-7 rotated by 0 and 1
// lane: 8 accumulators) and the narrower ones of the same header. Every
// family gives the same sums bit for bit (they wrap modulo 2^32).
//
// Named routines (internal/convolution_int8_impl.h): the AVX2 family's
// conv_int8_direct_avx2, conv_int8_gemm_avx2 (its tile kernel
// conv_int8_gemm_tile_kernel, its B tiles from conv_int8_im2col_pack_b_tile:
// 1 × 1 stride 1 copied in place, the six fixed shapes above, else a general
// gather with contiguous or stride-2 loads for columns on one output row),
// winograd_int8_f23_forward_avx2 and winograd_int8_f43_forward_avx2 (their
// input transforms, winograd_int8_pack_input_tile_avx2 and
// winograd_int8_tile_gemm_avx2); the XOP family's conv_int8_direct_xop,
// conv_int8_gemm_xop, winograd_int8_f23_forward_xop and
// winograd_int8_f43_forward_xop (winograd_int8_tile_gemm_xop); the FMA and
// AVX classes' own conv_int8_direct_forward_fma, conv_int8_gemm_forward_fma
// (conv_int8_gemm_kernel_fma, conv_int8_im2col_tile_fma),
// conv_winograd23_int8_forward_fma and conv_winograd43_int8_forward_fma.
//
// Departures from the documented kernels, on purpose:
// - Results. Described: the kernels and drivers return nothing and check
//   nothing. Here: the drivers return 0, -1 (logged) for blobs and weights
//   that do not fit together (the Winograd drivers: a bordered input of
//   exactly the output plus 2, whose width sets the tile grid) and -100 when
//   scratch cannot be allocated. Why: a wrong layout or a failed allocation
//   would be read or written through, and a wider bordered input would be
//   transformed at other windows than the output's.
// - Gathers. Described: the AVX2 direct kernel and input transforms read the
//   8 planes of an unpacked input with a hardware gather. Here: 8 byte
//   loads. Why: the gather reads 4 bytes at each address, up to 3 past the
//   input's last byte.
// - Stride-2 runs. Described: the im2col packers read a stride-2 run of r
//   columns as every second byte of 2r loaded bytes. Here: so while the 2r
//   bytes lie within the input; the run at its very end byte by byte. Why:
//   the last loaded byte is one past the last value read, past the input's
//   end on its last row.
// - F(4,3) division. Described: the output transform divides by 576 in
//   single precision for blocks of 4 (8) channels, exactly for 2 and 1,
//   and the baseline class takes F(4,3) for every Winograd shape. Here: every
//   block recovers the sum modulo 2^26 (exact while |S| < 2^25), and the
//   baseline class, as the FMA, AVX and AVX-512 ones, takes F(4,3) only while
//   128 × the largest Σ|w| of an output channel is below 2^25, F(2,3) below
//   2^29 and with at most kMaxInt8F23Channels (3669) input channels (its
//   4-fold sums pass int32 beyond), else the im2col-gemm or the direct kernel
//   (Convolution_sse2::exact_int8_algorithm). Why: the float division is off
//   by one past 1,864,136 and wrong past 3,728,270, sums that wide layers at
//   full scale reach.
// - The FMA, AVX and XOP families' Winograd tile rule. Described:
//   conv_int8_choose_tiles_fma takes the room beside a weight tile, L -
//   tile_k · tile_m, in unsigned 64-bit arithmetic. Here: 4 columns when the
//   weight tile fills L, as the baseline's rule does (the same sizes
//   otherwise). Why: the difference wraps, and the column tile grows to all
//   of N.
// The AVX2 direct kernel writes int32 sums of packing 8, 4 or 1; the 128-bit
// ones 4 or 1 (8 refused with -1).
struct ConvInt8Family {
  const char* name;
  // The weight preparation (out is left empty when memory runs out): the
  // AVX2 family's named routines, the 128-bit families' adapters above.
  void (*prepare_winograd43)(const Mat& weight_data, Mat& out, int K, int M, const NetOptions& opt);
  void (*prepare_winograd23)(const Mat& weight_data, Mat& out, int K, int M, const NetOptions& opt);
  void (*pack_gemm)(const Mat& weight_data,
                    Mat& out,
                    int input_channels,
                    int output_channels,
                    int kernel_w,
                    int kernel_h,
                    const NetOptions& opt);
  void (*pack_direct)(const Mat& weight_data,
                      Mat& out,
                      int input_channels,
                      int output_channels,
                      int kernel_w,
                      int kernel_h);
  // The named drivers; thread_count is the count the weights were blocked
  // for.
  int (*winograd43)(const Mat& padded,
                    Mat& int32_sums,
                    const Mat& weights,
                    int thread_count,
                    const NetOptions& opt);
  int (*winograd23)(const Mat& padded,
                    Mat& int32_sums,
                    const Mat& weights,
                    int thread_count,
                    const NetOptions& opt);
  int (*gemm)(const Mat& padded,
              Mat& int32_sums,
              const Mat& weights,
              int kernel_w,
              int kernel_h,
              int dilation_w,
              int dilation_h,
              int stride_w,
              int stride_h,
              int thread_count,
              const NetOptions& opt);
  int (*direct)(const Mat& padded,
                Mat& int32_sums,
                const Mat& weights,
                int kernel_w,
                int kernel_h,
                int dilation_w,
                int dilation_h,
                int stride_w,
                int stride_h,
                const NetOptions& opt);
};

const ConvInt8Family& conv_int8_family();  // sse2

// What the family choice asks of the processor: AVX2 and XOP, through one
// query that tests replace (null restores cpu_has_avx2 / cpu_has_xop).
struct ConvInt8Isa {
  bool avx2;
  bool xop;
};
using ConvInt8IsaQuery = ConvInt8Isa (*)();
void set_conv_int8_isa_query(ConvInt8IsaQuery query);
ConvInt8Isa conv_int8_isa();
// The family the XOP answer selects (tests put the portable build of the
// XOP family here; null restores xop::conv_int8_family()).
void set_conv_int8_xop_family(const ConvInt8Family* family);
// A class's family: the AVX2 family when `avx2_allowed` and the query
// says AVX2, else the XOP family when it says XOP, else `own`.
const ConvInt8Family& choose_conv_int8_family(const ConvInt8Family& own, bool avx2_allowed);
// The processor facts every named int8 tile rule, weight preparation and
// driver of the families reads: gemm_cpu_shape(), or the facts a test set
// (null restores them; a test cuts K into tiles with a small L2 so).
void set_conv_int8_cpu_shape(const GemmCpuShape* shape);
GemmCpuShape conv_int8_cpu_shape();

// Which named routines a forward runs, for tests: while a probe is set, the
// Winograd paths' named tile rules, input transforms, packers, tile GEMMs
// and output transforms (of the families and of the AVX-512 class, whose
// weight preparation's winograd_pack_kernel_tile_int8 reports too) and the
// int8 forwards conv_int8_forward_fma and avx512::conv_int8_forward_avx512
// report their names to it as they start, on the calling thread. Null
// removes it; with none set a report is one load.
using ConvInt8Probe = void (*)(const char* routine);
void set_conv_int8_probe(ConvInt8Probe probe);
void conv_int8_probe(const char* routine);

}  // namespace sse2

// The named drivers and kernels of the families (their arguments: the
// baseline drivers'; the tile routines': see the header comment above and
// internal/convolution_int8_impl.h). Tile kernels and packers:
//   conv_int8_gemm_tile_kernel(A tile, B tile, accumulation tile or null,
//     int32 sums, i, m_len, j, n_len, k, k_len, last): one M × N × K tile of
//     the im2col gemm (k 0: from zero; last: to the sums, else to the
//     accumulation tile, len_m · len_n values in the kernel's arrangement)
//   conv_int8_gemm_kernel_fma: the same with (…, k, bk, K), last being
//     k + bk ≥ K
//   conv_int8_im2col_pack_b_tile(padded, B tile view, j, n_len, k, k_len,
//     kernel, dilation, stride): one B tile; conv_int8_im2col_tile_fma the
//     same with the output width (unused: the packers derive it)
//   winograd_int8_tile_gemm_avx2 / _xop(weight slice, input slice,
//     accumulation tile, P, m_len, n_len, k, k_len, k_end): the products of
//     one K tile for every position (k 0: from zero; k_end: the final
//     arrangement, for tile t the m rows' sums together)
//   winograd_int8_pack_input_tile_avx2(input scratch, input slice, P, n_len,
//     k_len) and the input transforms (padded, input scratch, j, n_len, k,
//     k_len)
// The FMA class's Winograd tile routines (the AVX class's objects hold the
// same in namespace avx; the XOP family has twins of the first two):
//   conv_winograd23_int8_input_tiles_fma / 43 (padded, input-transform
//     buffer, j, tiles, k, depth): the transformed windows of tiles j .. and
//     channels k .. (the scratch layout above)
//   conv_int8_pack_tile_fma(buffer, B tile view, B, tiles, depth): the
//     buffer into the view's B rows
//   conv_winograd_int8_tile_gemm_fma(A tile view, B tile view, product tile,
//     B, rows, tiles, k, depth, last): one K tile for every position (k 0:
//     from zero; last: the final arrangement, the accumulator layout above)
//   conv_winograd23_int8_output_tiles_fma / 43 (product tile, int32 sums, i,
//     bm, j, bn): the output transform of rows i .. i + bm - 1 and tiles j ..
//     j + bn - 1 (outputs past the sums' edge not stored)
#define VEXA_CONV_INT8_DRIVERS(direct, gemm, winograd23, winograd43)                             \
  int direct(const Mat& padded, Mat& int32_sums, const Mat& weights, int kernel_w, int kernel_h, \
             int dilation_w, int dilation_h, int stride_w, int stride_h, const NetOptions& opt); \
  int gemm(const Mat& padded, Mat& int32_sums, const Mat& weights, int kernel_w, int kernel_h,   \
           int dilation_w, int dilation_h, int stride_w, int stride_h, int thread_count,         \
           const NetOptions& opt);                                                               \
  int winograd23(const Mat& padded, Mat& int32_sums, const Mat& weights, int thread_count,       \
                 const NetOptions& opt);                                                         \
  int winograd43(const Mat& padded, Mat& int32_sums, const Mat& weights, int thread_count,       \
                 const NetOptions& opt)
#define VEXA_CONV_INT8_MEMBER_KERNELS(tile_gemm)                                                   \
  void conv_int8_gemm_tile_kernel(const int8_t* a_tile, const int8_t* b_tile,                      \
                                  int32_t* accumulation, Mat& int32_sums, int i, int m_len, int j, \
                                  int n_len, int k, int k_len, bool last);                         \
  void conv_int8_im2col_pack_b_tile(const Mat& bottom, Mat& b_tile, int j, int n_len, int k,       \
                                    int k_len, int kernel_w, int kernel_h, int dilation_w,         \
                                    int dilation_h, int stride_w, int stride_h);                   \
  void tile_gemm(const Mat& weight_slice, const Mat& input_slice, int32_t* accumulation, int P,    \
                 int m_len, int n_len, int k, int k_len, bool k_end)
#define VEXA_CONV_INT8_SHARED_WINOGRAD_FMA                                                    \
  void conv_winograd23_int8_input_tiles_fma(const Mat& padded, Mat& buffer, int j, int tiles, \
                                            int k, int depth);                                \
  void conv_int8_pack_tile_fma(const Mat& buffer, Mat& b_tile, int B, int tiles, int depth)
#define VEXA_CONV_INT8_OWN_KERNELS                                                                \
  void conv_int8_gemm_kernel_fma(const int8_t* a_tile, const int8_t* b_tile, int32_t* partial,    \
                                 Mat& int32_sums, int i, int bm, int j, int bn, int k, int bk,    \
                                 int K);                                                          \
  void conv_int8_im2col_tile_fma(const Mat& bottom, Mat& b_tile, int j, int bn, int k, int bk,    \
                                 int kernel_w, int kernel_h, int dilation_w, int dilation_h,      \
                                 int stride_w, int stride_h, int outw);                           \
  VEXA_CONV_INT8_SHARED_WINOGRAD_FMA;                                                             \
  void conv_winograd43_int8_input_tiles_fma(const Mat& padded, Mat& buffer, int j, int tiles,     \
                                            int k, int depth);                                    \
  void conv_winograd_int8_tile_gemm_fma(const Mat& a_tile, const Mat& b_tile, int32_t* product,   \
                                        int B, int rows, int tiles, int k, int depth, bool last); \
  void conv_winograd23_int8_output_tiles_fma(const int32_t* product, Mat& int32_sums, int i,      \
                                             int bm, int j, int bn);                              \
  void conv_winograd43_int8_output_tiles_fma(const int32_t* product, Mat& int32_sums, int i,      \
                                             int bm, int j, int bn)

namespace avx {
const sse2::ConvInt8Family& conv_int8_family();
VEXA_CONV_INT8_DRIVERS(conv_int8_direct_forward_fma,
                       conv_int8_gemm_forward_fma,
                       conv_winograd23_int8_forward_fma,
                       conv_winograd43_int8_forward_fma);
VEXA_CONV_INT8_OWN_KERNELS;
}  // namespace avx
namespace fma {
const sse2::ConvInt8Family& conv_int8_family();
VEXA_CONV_INT8_DRIVERS(conv_int8_direct_forward_fma,
                       conv_int8_gemm_forward_fma,
                       conv_winograd23_int8_forward_fma,
                       conv_winograd43_int8_forward_fma);
VEXA_CONV_INT8_OWN_KERNELS;
}  // namespace fma
namespace avx2 {
const sse2::ConvInt8Family& conv_int8_family();
VEXA_CONV_INT8_DRIVERS(conv_int8_direct_avx2,
                       conv_int8_gemm_avx2,
                       winograd_int8_f23_forward_avx2,
                       winograd_int8_f43_forward_avx2);
VEXA_CONV_INT8_MEMBER_KERNELS(winograd_int8_tile_gemm_avx2);
void winograd_int8_f23_transform_input_avx2(const Mat& bottom,
                                            Mat& scratch,
                                            int j,
                                            int n_len,
                                            int k,
                                            int k_len);
void winograd_int8_f43_transform_input_avx2(const Mat& bottom,
                                            Mat& scratch,
                                            int j,
                                            int n_len,
                                            int k,
                                            int k_len);
void winograd_int8_pack_input_tile_avx2(const Mat& scratch,
                                        Mat& input_slice,
                                        int P,
                                        int n_len,
                                        int k_len);
}  // namespace avx2
// The XOP family; its portable test build (namespace xop_portable) has the
// same names.
#define VEXA_CONV_INT8_XOP_MEMBERS                                                                \
  const sse2::ConvInt8Family& conv_int8_family();                                                 \
  VEXA_CONV_INT8_DRIVERS(conv_int8_direct_xop, conv_int8_gemm_xop, winograd_int8_f23_forward_xop, \
                         winograd_int8_f43_forward_xop);                                          \
  VEXA_CONV_INT8_MEMBER_KERNELS(winograd_int8_tile_gemm_xop);                                     \
  VEXA_CONV_INT8_SHARED_WINOGRAD_FMA;                                                             \
  void winograd_int8_f43_transform_input_xop(const Mat& bottom, Mat& scratch, int j, int n_len,   \
                                             int k, int k_len)
namespace xop {
VEXA_CONV_INT8_XOP_MEMBERS;
}  // namespace xop

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_INT8_H_
