// The baseline Winograd paths of the 3x3 stride-1 fp32 convolution: output
// tiles of m = 2, 4 or 6 pixels (F(2,3), F(4,3), F(6,3)), each computed from
// a T x T input window (T = m + 2) turned into C = T x T components. Per
// component the convolution is one matrix product (M output channels by N
// tiles over K input channels), computed in cache blocks.
//
//   // create_pipeline, once:
//   conv3x3s1_winograd43_pack_weights(weight_data, winograd_f43_weights, K, M, opt);
//   // forward, on the input padded so that its size is the output's + 2:
//   conv3x3s1_winograd43_sse2(padded, top, winograd_f43_weights, bias_data, threads, opt);
//
// Component numbering: component q = T x h + v of a window d[y][x] is the
// sum over y and x of B[v][y] x B[h][x] x d[y][x], the vertical index v
// fastest; the weight and output transforms number theirs the same way.
//
// Block sizes (`m_tile`, `n_tile`, `k_tile`, each a multiple of 4) come from
// conv_choose_tiles_sse2. The weights are blocked with the thread count of
// create_pipeline; a forward must pass that same count, or its blocks do not
// match the weights (the forward then refuses with -1).
//
// Buffers (floats; a row group (r0, g) of M rows is 4s, then one 2, then one
// 1; a column group (t0, g) of tiles is 12s, then one each of 8, 4, 2, 1; a
// channel group (c0, g) of K channels is 4s, then one 2, then one 1):
//   transformed weights  4-D w = m_tile x k_tile, h = C, d = K blocks,
//                        c = M blocks; row q of (M block, K block): row r,
//                        channel kk at r0 x k_count + kk x g + (r - r0)
//   transformed input    one (N block, K block): channel c, component q,
//                        tile t at c0 x C x n_count + q x n_count x g
//                        + t x g + (c - c0)
//   packed input         4-D w = n_tile x k_tile, h = C, d = K blocks,
//                        c = N blocks; row q: tile t, channel kk at
//                        t0 x k_count + kk x g + (t - t0)
//   accumulator          one (M block, N block): row r, component q, tile t
//                        at r0 x C x n_count + q x n_count x g + t x g
//                        + (r - r0)
//
// Threads: every routine runs on the calling thread; the thread count only
// shapes the blocks and the per-worker scratch: the weight transforms'
// kernel scratch and a forward's accumulator have one channel per thread
// (one for a count of 0), and so has its transformed-input scratch unless
// two or more threads would have fewer (N block, K block) pairs than
// threads, when one buffer serves every pair. A block takes its channel by
// the worker index, ReturnZero (nn_runtime/cpu.h), always the first. The
// *_tiled routines below plan that scratch for one thread (weights) and for
// opt.num_threads (forward). Routines are re-entrant (scratch is per call).
// Ownership: the weight transforms (re)create their output Mat on the
// default heap; the forwards take scratch from opt.temp_alloc and release it
// before returning; top is created by the caller.
// Errors: the forwards return 0, -100 when scratch cannot be allocated, and
// -1 (logged) for blobs that do not fit together (sizes, element sizes,
// packings, weights blocked for another tile size or shape, a short bias).
// The weight transforms leave their output empty (logged) for bad counts or
// short weights and when memory runs out. The kernels below them check
// nothing: callers keep to the layouts above.
//
// Departures from the documented behaviour:
// - Driver results. Described: the forwards return 0 in every case. Here
//   -1 (logged) for blobs that do not fit, weights not blocked for this
//   (M, K) and these tiles, and a bias shorter than M. Why: weights blocked
//   for another thread count or shape would be read past their blocks.
// - Weight transforms. Described: no check. Here short or non-fp32 weights
//   and bad counts leave the output empty (logged), which create_pipeline
//   turns into -100. Why: the transform reads K × M × 9 floats, past a
//   shorter `weight_data`.
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION_WINOGRAD_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION_WINOGRAD_H_

#include "nn_runtime/layer/x86/gemm_x86.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace sse2 {

// ------------------------------------------------------------- tile sizes

// The block sizes for M output channels, N tiles and K input channels, from
// the L2 size, the physical core count and `threads` (0: the default count).
// `m_tile` and `k_tile` do not depend on N and are always written; `n_tile`
// only when N >= 1. Counts below 1 (M, K, cores, threads after the default)
// count as 1.
void conv_choose_tiles_sse2(int M,
                            int N,
                            int K,
                            int* m_tile,
                            int* n_tile,
                            int* k_tile,
                            int threads);
// The same from given processor facts (tests feed a fake sysfs tree).
void conv_choose_tiles_for(const GemmCpuShape& cpu,
                           int M,
                           int N,
                           int K,
                           int* m_tile,
                           int* n_tile,
                           int* k_tile,
                           int threads);

// The rule above with `m_tile` and `k_tile` multiples of `granule` (4 here,
// 8 for the FMA level's 8-lane groups); `n_tile` stays a multiple of 4.
void conv_choose_tiles_granular(const GemmCpuShape& cpu,
                                int granule,
                                int M,
                                int N,
                                int K,
                                int* m_tile,
                                int* n_tile,
                                int* k_tile,
                                int threads);

// ------------------------------------------------------------- weights

// weight_data: M x K 3x3 kernels (output channel, input channel, row,
// column), fp32. `out` becomes the transformed weights, blocked with the
// tiles of conv_choose_tiles_sse2(M, 0, K, opt.num_threads).
void conv3x3s1_winograd23_pack_weights(const Mat& weight_data,
                                       Mat& out,
                                       int K,
                                       int M,
                                       const NetOptions& opt);
void conv3x3s1_winograd43_pack_weights(const Mat& weight_data,
                                       Mat& out,
                                       int K,
                                       int M,
                                       const NetOptions& opt);
void conv3x3s1_winograd63_pack_weights(const Mat& weight_data,
                                       Mat& out,
                                       int K,
                                       int M,
                                       const NetOptions& opt);

// ------------------------------------------------------------- forwards

// bottom: the padded input (w = top.w + 2, h = top.h + 2), packing 1 or 4;
// top: created by the caller, packing 4 only when M is a multiple of 4;
// weights: from the kind's pack_weights with the same thread count;
// bias_data: M values, or no data for no bias. Writes every value of top
// once; the activation is the caller's.
int conv3x3s1_winograd23_sse2(const Mat& bottom,
                              Mat& top,
                              const Mat& weights,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt);
int conv3x3s1_winograd43_sse2(const Mat& bottom,
                              Mat& top,
                              const Mat& weights,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt);
int conv3x3s1_winograd63_sse2(const Mat& bottom,
                              Mat& top,
                              const Mat& weights,
                              const Mat& bias_data,
                              int thread_count,
                              const NetOptions& opt);

// The three kinds by output tile side, and the two steps above with the
// block sizes given instead of chosen (each a multiple of 4, at least 4).
enum class WinogradTile { kF23 = 2, kF43 = 4, kF63 = 6 };
void conv3x3s1_winograd_pack_weights_tiled(WinogradTile tile,
                                           const Mat& weight_data,
                                           Mat& out,
                                           int K,
                                           int M,
                                           int m_tile,
                                           int k_tile);
int conv3x3s1_winograd_forward_tiled(WinogradTile tile,
                                     const Mat& bottom,
                                     Mat& top,
                                     const Mat& weights,
                                     const Mat& bias_data,
                                     int m_tile,
                                     int n_tile,
                                     int k_tile,
                                     const NetOptions& opt);

// ------------------------------------------------------------- kernels

// Input transforms of tiles first_tile .. + tile_count - 1 (numbered row by
// row, (bottom.w + m - 3) / m per row) and scalar channels first_channel ..
// + channel_count - 1 of the padded input (with packing 4 both channel
// numbers are multiples of 4) into the transformed-input layout at
// scratch.data. Window values past the input's right or bottom edge are 0.
void conv_winograd_f23_input_sse2(const Mat& bottom,
                                  Mat& scratch,
                                  int first_tile,
                                  int tile_count,
                                  int first_channel,
                                  int channel_count);
void conv_winograd_f43_input_sse2(const Mat& bottom,
                                  Mat& scratch,
                                  int first_tile,
                                  int tile_count,
                                  int first_channel,
                                  int channel_count);
void conv_winograd_f63_input_sse2(const Mat& bottom,
                                  Mat& scratch,
                                  int first_tile,
                                  int tile_count,
                                  int first_channel,
                                  int channel_count);

// Re-lays one transformed-input block (scratch.data) into rows 0 .. C - 1 of
// packed_view (a 2-D view of one packed-input block: data and w are used).
void conv_pack_tile_sse2(const Mat& scratch, Mat& packed_view, int C, int n_count, int k_count);

// For every component: accumulator += weights block x packed block over the
// k_count channels of one K block (from 0 instead when k_start is 0). Each
// product is rounded before it is added.
void conv_gemm_tile_sse2(const Mat& weights_view,
                         const Mat& packed_view,
                         float* accumulator,
                         int C,
                         int m_count,
                         int n_count,
                         int k_start,
                         int k_count);

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_WINOGRAD_H_
