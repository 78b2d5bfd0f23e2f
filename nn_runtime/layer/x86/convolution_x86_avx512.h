// The AVX-512 class of Convolution (`avx512::Convolution_avx512`): the
// baseline class's loading, path choice frame, gemm, dilation, Winograd,
// int8 and weights-as-blobs paths (x86/convolution_x86.h), with the blobs
// packed up to 16 lanes and its own direct and Winograd kernels.
//
// Packing: a channel count gets 16, 8 or 4 when it is a multiple of it (the
// largest that applies), else 1; all 1 with `packing_layout` off. The input
// packing comes from C_in, the output packing from C_out, and the gemm and
// direct and Winograd paths run at those packings (an input of another
// packing is repacked).
//
// Paths, in the baseline's order (first that holds): int8, the dilation
// phases, Winograd (3x3 stride 1, `winograd_conv`, a kind enabled, 9 or more
// input or output channels; the kind by the baseline's rules,
// internal/convolution_winograd_avx512.h), gemm (every 1x1 kernel, and with
// `gemm_conv` a weight volume past the L2 size or 17 or more channels on a
// side), then the direct paths:
//   kPacked3x3      the eight dedicated kernels of
//                   internal/convolution_packed_avx512.h (3x3 and 2x2 at
//                   particular packings and strides), weights in the
//                   per-packing layout; the activation sub-layer runs after
//   kPackedGeneral  conv_direct_blocked_avx512 on the blocked layout, which
//                   applies bias and activation itself
//
// int8 weights with `int8_inference` (prepared by
// conv_int8_create_pipeline_avx512, run by conv_int8_forward_avx512: the int8
// path of Convolution_sse2: quantisation, border, int32 sums,
// dequantisation or requantisation), the sums by this level's algorithms
// (internal/convolution_int8_avx512.h), chosen at load by the baseline's
// Convolution_sse2::exact_int8_algorithm, first that holds:
//   Winograd  3x3 stride 1 dilation 1, `winograd_conv`, F(2,3) or F(4,3)
//             enabled, 9 or more input or output channels: F(4,3) when it
//             is enabled and 128 × the largest output channel's sum of
//             absolute weights is below 2^25, else F(2,3) when it is
//             enabled and that is below 2^29, for any channel count (else
//             the next row); the kernels transformed and packed once per
//             tile (winograd_pack_kernel_tile_int8), the whole input
//             transformed and packed once, a batched int16 gemm per
//             transformed position
//   gemm      `gemm_conv`: conv_int8_im2col_gemm_avx512, the input packed
//             into tiles once (fixed-shape packers for 1x1 s1/s2, 3x3 s1/s2,
//             5x5 s1/s2, 7x7 s2), 16 output channels by up to 16 positions
//             per register block, tiles planned from the L2 size
//   packed    conv_int8_packed_avx512: output channels in blocks of 16, 8,
//             4, 2, 1, input channels in steps of 16, 8, 2, 1, up to 4
//             positions at once
// Input int8 packing 8 with `packing_layout` and C_in a multiple of 8, else
// 1 (another packing is repacked first); the int32 sums packing 4 with
// `packing_layout` and C_out a multiple of 4, else 1.
//
// The dilation phases and the weights from blobs are the baseline's, with
// its departures (the codes of the inner layers passed on, the blobs
// checked: x86/convolution_x86.h, layer/convolution.h).
//
// Departures from the described float path (the frame is the baseline's,
// x86/convolution_x86.h, with its departures for the dilation phases and
// the weights from blobs):
//   - create_pipeline was described as returning 0 whatever its inner
//     layers and weight transforms did. Here it returns -1 (logged) when the
//     activation's layer cannot be made and -100 when a weight layout, the
//     Gemm or a Winograd kernel Mat cannot be made. Why: forward would read
//     an empty layout or call a null layer.
//   - forward was described as deriving the path again from its options
//     and input (a Winograd kind counted as available when its flag is on)
//     and taking the input packing from the input. Here it runs the path and
//     packings create_pipeline prepared (a Winograd kind by its prepared
//     Mat), repacks an input of another packing to the prepared one, and
//     refuses a forward before create_pipeline (-1, logged). Why: other
//     options or packings reached weights never prepared (an empty Mat, a
//     null Gemm) or read a layout for another packing.
//   - inputs were taken as given. Here an empty input, more than 3 dims,
//     a channel count other than C_in or scalars other than fp32 are refused
//     (-1, logged); the 1-D path needs w × packing = C_in. Why: the kernels
//     read C_in channels of floats.
//   - the Gemm's forward result was described as not looked at. Here its
//     failing code is returned, a result that comes back in other storage is
//     copied into the top and one of another shape is refused (-1). Why: a
//     failing Gemm left the top unwritten under a 0.
//   - the gemm condition's weight volume was described in 32-bit signed
//     integers; here it is formed in 64 bits. Why: the product of a large
//     layer's factors overflows 32 bits (undefined).
//   - the Winograd drivers were described as validating nothing and
//     returning nothing. Here they refuse (-1, logged) a bordered input that
//     is not the output plus 2, blobs that are not fp32, kernel tiles not
//     tiled for (M, K, count) and a bias shorter than M, and return -100 for
//     scratch that cannot be made. Why: tiles cut for another count would be
//     read past `kernel_tiles`, and a failed allocation written through.
//   - the float Winograd tile rule winograd_tile_sizes takes an M or K below
//     1 as 1, a negative thread count as the default one and bounds its
//     thread step at 2^24 (described: a division by zero for M or K 0).
//   - the general kernel conv_direct_blocked_avx512 was described as
//     finishing one block and pixel before the next; it computes four pixels
//     of a row from each weight load (a short tail repeats the last pixel and
//     drops it). Each pixel keeps its terms and order: bit-identical.
//
// Departures from the described int8 path:
//   - kernel area × C_in of 131,072 and more is refused at load (-1, logged,
//     by Convolution): the int32 sums could pass 2^31 (127 · 128 per
//     product) and were described as wrapping silently.
//   - F(4,3) was described as dividing its 576-fold sums by 576 in int32
//     (the wide blocks through a float multiply), wrong once 576 × the sum
//     passes int32 (26 input channels at full scale) and off by one above
//     1,864,136 in the wide blocks: every block recovers the sum modulo
//     2^26 instead, exact below 2^25, and the choice above keeps each
//     Winograd kind to weights whose sums it recovers exactly.
//   - the tiles are planned for the thread count resolved at load (0 is the
//     processor's default count), and every forward plans with that same
//     count: described was the forward's own count when the load-time one
//     was 0, which could cut tiles other than the stored weights'.
//   - the tile rules conv_choose_tiles_avx512 and
//     conv_choose_tiles_im2col_avx512 take an M or K below 1 as 1 (described:
//     a division by zero).
//   - a weight layout that cannot be allocated fails create_pipeline with
//     -100 (described: 0, with writes through the empty layout), and
//     forward then refuses with -1; an input whose channel count is not the
//     weights' is refused with -1 (logged), an input smaller than the
//     kernel's extent after the border with -1 (logged), before any output
//     is made.
//   - the int8 input and the padded input are repacked to the packing the
//     weights were laid out for (8 when `packing_layout` was on at load and
//     C_in is a multiple of 8, else 1): described, every path read the input
//     at the packing it came in, but the gemm weights' reduction order
//     follows the load-time input packing, so a packing-1 input into
//     packing-8 gemm weights gave wrong sums with success.
//   - failures of the quantisation, the repacks, the path and the
//     dequantisation, requantisation or activation are returned (-100 for
//     an empty blob, the callee's code otherwise); described, they were not
//     detected and the forward returned 0 over an unwritten top.
//
// Departure from the described Winograd path: a load-time thread count of
// 0 was described as giving way to the forward's own count. Here it stays 0,
// which the tile rule reads as the processor's default count both when the
// kernels are transformed and at every forward. Why: the kernels were tiled
// for the default count; the forward's count would cut other tiles than the
// stored kernels' (the driver refuses them).
//
// Threads, ownership and errors: as Convolution_sse2. create_pipeline
// returns -100 when a weight layout cannot be allocated (the path is then
// unprepared and forward refuses with -1).
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_AVX512_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_AVX512_H_

#include "nn_runtime/layer/x86/convolution_x86.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// True when F(6,3) is the preferred Winograd kind of a w × h padded input at
// this level: the baseline's table of channel bands and min(w, h) ranges.
bool winograd63_shape_rule_avx512(int input_channels, int output_channels, int w, int h);

class Convolution_avx512 : public sse2::Convolution_sse2 {
 public:
  Convolution_avx512();
  ~Convolution_avx512() override;

  int create_pipeline(const NetOptions& opt) override;

  // The packing of `channels` channels at this level with packing on.
  static int packing_of(int channels);
  // The input and output packings create_pipeline prepared.
  int prepared_input_packing() const;
  int prepared_output_packing() const;

 protected:
  int forward_packed(const Mat& padded, Mat& top_blob, const NetOptions& opt) const override;
  int create_winograd(const NetOptions& opt) override;
  int forward_winograd(const Mat& padded, Mat& top_blob, const NetOptions& opt) const override;
  // winograd63_shape_rule_avx512.
  sse2::WinogradRule winograd63_rule() const override;
  // conv_int8_create_pipeline_avx512.
  int prepare_int8_weights(const NetOptions& opt) override;
  int create_int8_weights(const NetOptions& opt) override;
  int run_int8_algorithm(const Mat& padded,
                         Mat& int32_sums,
                         int threads,
                         const NetOptions& opt) const override;
  // conv_int8_forward_avx512.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

 private:
  friend int conv_int8_create_pipeline_avx512(Convolution_avx512& layer, const NetOptions& opt);
  friend int conv_int8_forward_avx512(const Convolution_avx512& layer,
                                      const Mat& bottom_blob,
                                      Mat& top_blob,
                                      const NetOptions& opt);
};

// The int8 branch of the class's create_pipeline (its prepare_int8_weights):
// the algorithm chosen as the baseline chooses it (exact_int8_algorithm),
// the int8 packings set, that algorithm's weights laid out with tiles
// planned for the load-time thread count, the dequantisation factors filled
// and weight_data released. 0, -1 (refused, logged) or -100.
int conv_int8_create_pipeline_avx512(Convolution_avx512& layer, const NetOptions& opt);

// The int8 forward of the class (its forward_int8): the input quantised
// (unless it is int8) and bordered, the int32 sums by the algorithm
// create_pipeline prepared (this level's kernels, tiles planned for the
// load-time thread count), then dequantised (with the bias and the
// activation) or requantised; the steps of Convolution_sse2::forward_int8.
// 0, -1 (refused, logged) or -100.
int conv_int8_forward_avx512(const Convolution_avx512& layer,
                             const Mat& bottom_blob,
                             Mat& top_blob,
                             const NetOptions& opt);

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_AVX512_H_
