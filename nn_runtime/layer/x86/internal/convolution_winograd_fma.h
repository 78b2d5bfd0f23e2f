// The Winograd paths of Convolution_fma and Convolution_avx for 3x3
// stride-1 dilation-1 fp32 convolutions: F(2,3), F(4,3) and F(6,3), output
// tiles of s = 2, 4 or 6 pixels read from (s + 2)² input patches. Per
// transformed position m (batch = 16, 36 or 64 of them) the sums over input
// channels are one matrix product, out_m (M × N) = U_m (M × K) · V_m (K × N),
// over M output channels, K input channels and N output tiles, done in
// cache-sized blocks.
//
//   // create_pipeline, once (blocks for the load-time thread count):
//   fma::conv_winograd43_transform_weights_fma(weight_data, weights, K, M, threads);
//   // forward, on the padded input (output + 2 each way), same count:
//   fma::conv_winograd43_forward_fma(padded, top, weights, bias_data, threads, opt);
//   // the AVX class: avx::winograd_f43_prepare_weights_fma, avx::winograd_f43_forward_avx
//
// One source (internal/convolution_winograd_shared.h) gives each level its
// routines under that level's names, listed once below: namespace fma,
// compiled with FMA (x86/convolution_winograd_fma.cc), and namespace avx,
// compiled without it (x86/convolution_winograd_shared_avx.cc) for the AVX
// class, whose copies round every product on its own. By role (FMA name;
// AVX name): the tile rule (conv_choose_tiles_fma; the same), the packing
// (conv_pack_tile_fma; the same), the tile GEMM
// (conv_winograd_tile_gemm_fma; winograd_tile_gemm_avx), and per kind NN =
// 23, 43, 63 the weight transform (conv_winogradNN_transform_weights_fma;
// winograd_f23_prepare_weights_fma, winograd_f43_prepare_weights_fma,
// winograd_f63_prepare_weights_avx), the input transform of one block
// (conv_winogradNN_input_tiles_fma; winograd_f23_transform_input_fma,
// winograd_f43_transform_input_avx, winograd_f63_transform_input_avx), the
// output transform (conv_winogradNN_output_tiles_fma;
// winograd_fNN_transform_output_avx) and the forward
// (conv_winogradNN_forward_fma; winograd_fNN_forward_avx). The AVX names
// with _fma are those of the FMA class's routines the AVX class shares.
//
// Positions: in a transformed tile of side T = s + 2, position m = a + T·b
// holds transformed row a (vertical) and column b, in the weights, the input
// and the GEMM output alike.
//
// Cuts: channels into 8s while 8 remain, then one each of 4, 2, 1 (the
// 8-split); tiles into 12s, then one each of 8, 4, 2, 1 (the 12-split).
//
// Layouts (floats; tile_m, tile_k multiples of 8, tile_n of 4, from the
// tile rule):
//   weights (A)   4-D w = tile_m·tile_k, h = batch, d = ⌈K/tile_k⌉,
//                 c = ⌈M/tile_m⌉; plane (c = output block, d = channel
//                 block), row m: the output group (io, g) of the 8-split
//                 at io·bk, then per channel ko its g values
//   input scratch the channel group (kk0, g) of the 8-split at kk0·batch·bn;
//                 position m, tile jo, lane t at (m·bn + jo)·g + t
//   packed (B)    4-D w = tile_n·tile_k, h = batch, d = channel blocks,
//                 c = tile blocks; row m: the tile group (jo, h) of the
//                 12-split at jo·bk, then per channel ko its h values
//   top tile      the output group (io, g) at io·batch·bn; position m,
//                 tile jo, lane t at (m·bn + jo)·g + t
//
// Order of work (the forwards): every (tile block, channel block) pair
// through the kind's input transform into the input scratch (one blob
// where more than one thread would have fewer pairs than threads, else a
// slice per worker) and the packing into its B plane; then per output
// block and tile block the tile GEMM over the channel blocks in increasing
// k and the kind's output transform with the bias. No activation: the
// layer runs its activation's layer on the output.
//
// The thread count: every routine reads 0 as the processor's default count;
// the weights are blocked for the count given at load and a forward must be
// given the same count (it refuses weights of other blocks with -1). Everything runs on the calling
// thread; the count only shapes the blocks and the per-worker scratch (one channel per thread), of
// which each loop takes the channel of current_thread_index, always the first.
//
// Ownership: the weight transforms (re)create their Mat on the default heap;
// the forwards take scratch from opt.temp_alloc and release it before
// returning; the output is created by the caller and every value of it
// written. Errors: the weight transforms and forwards return 0, -100 when
// memory runs out (the weights are then left empty; nothing is written
// through an empty Mat) and -1 (logged) for counts, weights or blobs that do
// not fit together. The tile routines below them check nothing.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_FMA_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_FMA_H_

#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

// clang-format off
// One level's routines, declared under the names it is given (in the order
// of MIRAVA_VEXA_CONV_WINOGRAD_FMA_NAMES).
#define MIRAVA_VEXA_CONV_WINOGRAD_DECLARE(tiles_fn, pack_fn, gemm_fn,                              \
                                          weights23_fn, input23_fn, output23_fn, forward23_fn,     \
                                          weights43_fn, input43_fn, output43_fn, forward43_fn,     \
                                          weights63_fn, input63_fn, output63_fn, forward63_fn)     \
  /* tile_m, tile_k (multiples of 8) always; tile_n (of 4) only when N > 0;                        \
     nthreads 0: the processor's default count. */                                                 \
  void tiles_fn(int M, int N, int K, int* tile_m, int* tile_n, int* tile_k, int nthreads);         \
  /* The input scratch of one (tile block, channel block) into one B plane                         \
     (a 2-D view: data and w are used). */                                                         \
  void pack_fn(const Mat& src, Mat& dst, int batch, int bn, int bk);                               \
  /* out (the top tile) = (k == 0 ? 0 : out) + A plane · B plane, per position. */                 \
  void gemm_fn(const Mat& a, const Mat& b, float* out, int batch, int bm, int bn, int k, int bk);  \
  MIRAVA_VEXA_CONV_WINOGRAD_DECLARE_KIND(weights23_fn, input23_fn, output23_fn, forward23_fn)      \
  MIRAVA_VEXA_CONV_WINOGRAD_DECLARE_KIND(weights43_fn, input43_fn, output43_fn, forward43_fn)      \
  MIRAVA_VEXA_CONV_WINOGRAD_DECLARE_KIND(weights63_fn, input63_fn, output63_fn, forward63_fn)

#define MIRAVA_VEXA_CONV_WINOGRAD_DECLARE_KIND(weights_fn, input_fn, output_fn, forward_fn)        \
  /* weight_data: M × K 3x3 kernels, row by row. */                                                \
  int weights_fn(const Mat& weight_data, Mat& out, int K, int M, int nthreads);                    \
  /* Tiles j .. j + bn - 1, channels k .. k + bk - 1 (multiples of the input's                     \
     packing) of the padded input into scratch.data; pixels past its right and                     \
     bottom edges read as 0 and are never loaded. */                                               \
  void input_fn(const Mat& padded, Mat& scratch, int j, int bn, int k, int bk);                    \
  /* The top tile of output channels i .. i + bm - 1 (multiples of the                             \
     output's packing) and tiles j .. j + bn - 1 into the output's pixels,                         \
     plus the bias (none when bias_data has no data); pixels outside the                           \
     output are dropped. */                                                                        \
  void output_fn(const float* top_tile, Mat& top, const Mat& bias_data, int i, int bm, int j,      \
                 int bn);                                                                          \
  /* padded: packing 8, 4 or 1, w = top.w + 2, h = top.h + 2; top: created,                        \
     packing 8, 4 or 1; no activation. */                                                          \
  int forward_fn(const Mat& padded, Mat& top, const Mat& weights, const Mat& bias_data,            \
                 int nthreads, const NetOptions& opt);

// The names of each level, for MIRAVA_VEXA_CONV_WINOGRAD_DECLARE and
// MIRAVA_VEXA_CONV_WINOGRAD_DEFINE (internal/convolution_winograd_shared.h).
#define MIRAVA_VEXA_CONV_WINOGRAD_FMA_NAMES(ROUTINES)                                              \
  ROUTINES(conv_choose_tiles_fma, conv_pack_tile_fma, conv_winograd_tile_gemm_fma,                 \
           conv_winograd23_transform_weights_fma, conv_winograd23_input_tiles_fma,                 \
           conv_winograd23_output_tiles_fma, conv_winograd23_forward_fma,                          \
           conv_winograd43_transform_weights_fma, conv_winograd43_input_tiles_fma,                 \
           conv_winograd43_output_tiles_fma, conv_winograd43_forward_fma,                          \
           conv_winograd63_transform_weights_fma, conv_winograd63_input_tiles_fma,                 \
           conv_winograd63_output_tiles_fma, conv_winograd63_forward_fma)

#define MIRAVA_VEXA_CONV_WINOGRAD_AVX_NAMES(ROUTINES)                                              \
  ROUTINES(conv_choose_tiles_fma, conv_pack_tile_fma, winograd_tile_gemm_avx,                      \
           winograd_f23_prepare_weights_fma, winograd_f23_transform_input_fma,                     \
           winograd_f23_transform_output_avx, winograd_f23_forward_avx,                            \
           winograd_f43_prepare_weights_fma, winograd_f43_transform_input_avx,                     \
           winograd_f43_transform_output_avx, winograd_f43_forward_avx,                            \
           winograd_f63_prepare_weights_avx, winograd_f63_transform_input_avx,                     \
           winograd_f63_transform_output_avx, winograd_f63_forward_avx)
// clang-format on

namespace mirava {
namespace vexa {
namespace fma {
MIRAVA_VEXA_CONV_WINOGRAD_FMA_NAMES(MIRAVA_VEXA_CONV_WINOGRAD_DECLARE)
}  // namespace fma
namespace avx {
MIRAVA_VEXA_CONV_WINOGRAD_AVX_NAMES(MIRAVA_VEXA_CONV_WINOGRAD_DECLARE)
}  // namespace avx
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_WINOGRAD_FMA_H_
