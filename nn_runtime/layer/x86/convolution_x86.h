// The x86 baseline class of Convolution (`sse2::Convolution_sse2`): the
// generic loading (layer/convolution.h) plus a create_pipeline that picks one
// computation path and lays the weights out for it once, and forwards that
// run that path on packed blobs (packing 1 or 4).
//
// Paths, in the order create_pipeline tries them:
//   int8     int8 weights with `int8_inference`: exact int32 sums by one of
//            the int8 algorithms (x86/convolution_int8.h), chosen at load:
//            Winograd for 3x3 stride 1 with `winograd_conv`, F(2,3) or F(4,3)
//            enabled and 9 or more input or output channels (F(4,3) when
//            enabled, else F(2,3), each only for weights whose sums it
//            recovers exactly: exact_int8_algorithm, a departure stated in
//            convolution_int8.h); else im2col-gemm with `gemm_conv`; else
//            the packed direct kernel. Then dequantised to fp32 (plus bias and
//            the activation) or, from `int8_scale_mode` 101, requantised to
//            int8. Input int8 packing 8 with `packing_layout` and C_in a
//            multiple of 8; the int32 sums packing 4 likewise by 4. The
//            kernels are one family (convolution_int8.h): XOP's where the
//            processor has XOP, else the baseline's, chosen at load; a
//            forward after the processor's answers changed is refused (-1).
//            The weights are blocked for the load-time thread count (0: the
//            default count), which every forward keeps.
//   dilation `packing_layout` off, square kernel, equal dilation above 1,
//            stride 1: an inner dilation-1 Convolution on the D × D
//            interleaved sub-images (forward_dilation)
//   winograd 3x3 stride 1 with `winograd_conv`, a Winograd kind enabled and 9
//            or more input or output channels: the kind the shape rules
//            pick (from the layer's shape hints when it has them), weights
//            transformed and blocked for the load-time thread count
//            (x86/convolution_winograd.h)
//   gemm     every 1×1 kernel, and with `gemm_conv` any layer whose weight
//            volume outgrows the L2 cache or with 17 or more input or output
//            channels: im2col of the input and a Gemm sub-layer holding the
//            weights; the activation's layer runs over the product, as
//            after every other path
//   packed   3×3 stride 1 or 2 from packing 1 to packing 4
//            (conv3x3s1/s2_pack1to4_sse2), else the general kernel
//            (conv_packed_sse2)
// The path and packings create_pipeline prepared are recorded and every
// forward runs that path whatever options it is given (a forward never
// looks for weights that were not prepared). The dilation path keeps
// `weight_data` so that an output narrower or lower than the dilation runs
// the reference kernel.
//
// Input packing: 4 when `packing_layout` is on at load and C_in is a
// multiple of 4, else 1, on every path, the gemm path's im2col included (an
// input of another packing is repacked); output packing likewise from C_out.
//
// Departures from the documented behaviour, on purpose (this class's code,
// which the AVX-512 class runs as it is; the blob checks of the weights
// from blobs are Convolution's, layer/convolution.h):
// - Dilation phases. Described: the inner dilation-1 layer's results are
//   not looked at (its preparation has no result; each phase's forward
//   result is ignored and 0 returned). Here: a failing load_param,
//   load_model or create_pipeline of the inner layer fails create_pipeline
//   with its code, a failing phase forward ends the forward with its code,
//   and a phase output of another shape than the phase's is refused (-1);
//   the activation layer's failing code after the scatter ends it too.
//   Why: a phase that failed leaves its outputs unwritten (or its output
//   empty, then read), and the top would go on as a success, activated or
//   not.
// - Weights from blobs. Described: the one-shot layer's results are not
//   looked at and 0 is returned. Here: the code of its first failing step.
//   Why: a one-shot layer that refused its input or weights wrote no top.
//   With `int8_scale_mode` (the one-shot layer is handed no scales, the
//   implementer's choice) that is its load_model's refusal.
// - int8 thread count. Described: the forward blocks with the load-time
//   count when it is nonzero, else with its own. Here a load-time 0 is
//   resolved to the default count when the weights are laid out, and every
//   forward blocks with that count. Why: the weights' tiles depend on the
//   count; another count would read them in a wrong layout.
// - int8 path at forward. Described: the algorithm is chosen again from the
//   forward's options and the processor asked at every forward. Here the
//   algorithm and kernel family prepared run (-1, logged, should the
//   processor's answers change). Why: other options reached a weight Mat
//   that was never made.
// - int8 results and inputs. Described: the algorithm's and the activation
//   layer's results are not looked at and 0 is returned; any input taken.
//   Here their failing codes end the forward, and create_pipeline fails
//   (-1 or -100, logged) when the int8 layout or its factors cannot be
//   made, which a forward would read; an input whose channels or
//   scalars are not the layer's, or that is not 3-D, is refused (-1, logged
//   for the dims). The int8 input is repacked to the packing the weights
//   were laid out for, before and after the border (the same sums). Why:
//   unwritten sums or an unactivated top would pass as 0, and the kernels
//   read C_in channels of an image.
// - Float path at forward. Described: the forward takes the path decision
//   again from its options and input. Here the path, packings and Winograd
//   kind create_pipeline prepared run whatever options the forward is
//   given; a forward before create_pipeline, or a Winograd path without
//   usable F(2,3) weights, is refused (-1). Why: other options led the
//   decision to weights that were released or never transformed.
// - Float results. Described: create_pipeline always returns 0, and the
//   Gemm's and the Winograd driver's results are not looked at. Here a
//   fused activation's layer that cannot be made fails create_pipeline
//   (-1), an array, packed weights, a sub-layer or a weight transform that
//   cannot be made fails it (-100 or its code), and the forward passes on
//   the Gemm's and the driver's failing codes (a Gemm output in other
//   storage is copied over the top). Why: a path whose weights were not
//   made would be read at forward, and an unwritten top would pass as 0.
// - Float Winograd thread count. Described: the forward blocks with the
//   load-time count when it is nonzero, else with its own. Here the
//   load-time count, 0 meaning the default count, at every forward. Why:
//   the weights were blocked for that count.
// - Float inputs. Described: any unpacked fp32 input of C_in channels.
//   Here an input whose channels or scalars are not the layer's is refused
//   (-1, logged), the 1-D route needs w × packing = C_in, and an input of
//   another packing than the prepared one is repacked (the same sums).
//   Why: the kernels read C_in channels of the image.
// - The Gemm sub-layer's parameter 12. Described: only the Deconvolution
//   callers set it. Here it is the prepared output packing. Why: the Gemm
//   made is the widest level's, which would otherwise create its output at
//   its own packing, not the one this class's top and activation expect.
//
// Threads, ownership and errors: as Convolution. create_pipeline returns -1
// (with a log line) when the fused activation's layer cannot be made or the
// weights are int8 with `int8_inference` off, -100 when a prepared array or
// sub-layer cannot be made; forward passes on the code of a failing Gemm,
// Winograd driver, inner Convolution (dilation) or one-shot Convolution
// (dynamic weights).
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_H_

#include <vector>

#include "nn_runtime/layer/convolution.h"
#include "nn_runtime/layer/x86/convolution_int8.h"

namespace mirava {
namespace vexa {
namespace sse2 {

// The shape rules of the 3x3 stride-1 Winograd kinds (a w × h padded
// input): true when F(2,3), respectively F(6,3), is the preferred kind.
// They read the channel bands (below 8, 8-15, 16-31, 32-63, 64-127,
// 128-255, 256-511, 512 and above) and min(w, h) only.
bool conv3x3s1_winograd_rule_sse2(int input_channels, int output_channels, int w, int h);
bool conv3x3s1_winograd63_rule_sse2(int input_channels, int output_channels, int w, int h);
// A shape rule of that form.
using WinogradRule = bool (*)(int input_channels, int output_channels, int w, int h);

// The Winograd kinds, by output tile.
enum class WinogradKind { kNone, kF23, kF43, kF63 };

// The kind a layer prepares at load. Without a known shape (w or h 0): F(6,3)
// when it is enabled and both channel counts are 32 or less, else F(4,3)
// when enabled, else F(2,3). With the padded input's w × h the rules decide:
// F(2,3) where its rule holds and it is enabled; F(6,3) where only its rule
// holds and it is enabled; else F(4,3), F(6,3), F(2,3) by what is enabled.
WinogradKind conv3x3s1_winograd_kind_sse2(int input_channels,
                                          int output_channels,
                                          int w,
                                          int h,
                                          bool f23,
                                          bool f43,
                                          bool f63);
// The same choice with `rule63` as the F(6,3) rule (a level's own).
WinogradKind conv3x3s1_winograd_kind(WinogradRule rule63,
                                     int input_channels,
                                     int output_channels,
                                     int w,
                                     int h,
                                     bool f23,
                                     bool f43,
                                     bool f63);

class Convolution_sse2 : public Convolution {
 public:
  Convolution_sse2();
  ~Convolution_sse2() override;

  int create_pipeline(const NetOptions& opt) override;
  int destroy_pipeline(const NetOptions& opt) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  enum class Path { kNone, kInt8, kDilation, kWinograd, kGemm, kPacked3x3, kPackedGeneral };
  // What create_pipeline prepared.
  Path prepared_path() const { return prepared_path_; }
  // The int8 algorithm of the kInt8 path.
  enum class Int8Algorithm { kNone, kWinograd43, kWinograd23, kGemm, kPacked };
  Int8Algorithm prepared_int8_algorithm() const { return prepared_int8_algorithm_; }
  // The int8 kernel family create_pipeline chose (convolution_int8.h), null
  // before; every forward runs it.
  const ConvInt8Family* prepared_int8_family() const { return prepared_int8_family_; }
  // The Winograd kind a forward of a w × h padded input of `input_channels`
  // runs: among the prepared kinds, by the shape rules (the F(6,3) one of
  // winograd63_rule()).
  WinogradKind forward_winograd_kind(int input_channels, int w, int h) const;

  Layer* activation_layer;
  int load_thread_count;
  Mat weight_data_packed;
  // int8: the im2col-gemm A tiles.
  Mat weight_gemm_int8;
  Mat winograd_f23_weights;
  Mat winograd_f43_weights;
  Mat winograd_f63_weights;
  Layer* dilation_layer;
  Layer* gemm_layer;
  // int8: per output channel 1 / (weight scale × input scale) (0 for a zero
  // or NaN weight scale).
  Mat dequant_scales;

 protected:
  // The steps after the border: the output's size and creation and the
  // prepared path, on `padded` at the prepared input packing. Wider levels
  // replace it to take paths of their own first.
  virtual int forward_padded(const Mat& padded, Mat& top_blob, const NetOptions& opt) const;

  // The direct kernels of the prepared kPacked3x3 / kPackedGeneral path on
  // the padded input (prepared input packing) into the created top; wider
  // levels replace it with their own kernels.
  virtual int forward_packed(const Mat& padded, Mat& top_blob, const NetOptions& opt) const;

  // The Winograd weights and drivers; wider levels replace them.
  virtual int create_winograd(const NetOptions& opt);
  // The F(6,3) shape rule of the class (conv3x3s1_winograd63_rule_sse2 here);
  // out of line for the reason prepare_int8_weights gives.
  virtual WinogradRule winograd63_rule() const;
  // The padded input's size the shape hints tell, for the Winograd choice:
  // from the output (its size + 2) or from the input and the pads; 0 x 0
  // when they tell nothing or the padded size would pass an int.
  void winograd_padded_hint(int& w, int& h) const;
  // The prepared Winograd kind's driver on the padded input into the
  // created top, then the activation's layer.
  virtual int forward_winograd(const Mat& padded, Mat& top_blob, const NetOptions& opt) const;
  int forward_dilation(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
  int forward_gemm(const Mat& padded, Mat& top_blob, const NetOptions& opt) const;
  int create_gemm_layer(const NetOptions& opt);
  int create_dilation_layer(const NetOptions& opt);
  int apply_activation(Mat& top_blob, const NetOptions& opt) const;

  // The int8 branch of create_pipeline, after the shared steps (options
  // checked, activation layer made, load-time thread count kept): chooses
  // the algorithm, lays its weights out, sets prepared_int8_algorithm_ and
  // the int8 packings, fills dequant_scales and releases weight_data; 0, -1
  // (refused, logged) or -100. Here create_int8_weights, then
  // finish_int8_weights; the FMA and AVX classes run
  // conv_int8_prepare_weights_fma (x86/convolution_x86_packed8.h), the
  // AVX-512 class avx512::conv_int8_create_pipeline_avx512.
  // Defined in the baseline files, not inline: the wider classes' virtual
  // tables, which their instruction-set objects hold, would otherwise carry
  // inline copies compiled there.
  virtual int prepare_int8_weights(const NetOptions& opt);
  // The int8 algorithm's part of the int8 path, between the shared steps
  // (activation sub-layer, dequantisation factors, quantisation, border,
  // int32 sums, dequantisation or requantisation): create_int8_weights
  // chooses the algorithm and lays its weights out (lay_out_int8_weights),
  // and answers 0, -1 (refused, logged) or -100; run_int8_algorithm fills
  // `int32_sums` from the padded int8 input at the prepared packing with the
  // prepared algorithm, its tiles planned for `threads`. The AVX-512 class
  // replaces both with its own kernels.
  virtual int create_int8_weights(const NetOptions& opt);
  virtual int run_int8_algorithm(const Mat& padded,
                                 Mat& int32_sums,
                                 int threads,
                                 const NetOptions& opt) const;
  // The int8 forward: the input quantised (unless it is int8) and bordered,
  // the prepared algorithm's int32 sums, then dequantised (with the bias and
  // the activation) or requantised. Here Convolution_sse2::forward_int8; the
  // FMA and AVX classes run conv_int8_forward_fma, the same steps on their
  // family, and the AVX-512 class avx512::conv_int8_forward_avx512, the same
  // steps on its own algorithms. 0, -1 (refused, logged) or -100.
  virtual int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;

  Path prepared_path_;
  Int8Algorithm prepared_int8_algorithm_;
  int prepared_int8_in_pack_;
  int prepared_int8_sum_pack_;
  int prepared_in_pack_;
  int prepared_out_pack_;
  const ConvInt8Family* prepared_int8_family_;
  // The thread count the int8 weights were blocked for (0 resolved to the
  // default count).
  int prepared_int8_threads_;

  // The int8 kernel family this class runs on this processor (the XOP
  // family where the processor has XOP, else its own); wider levels add
  // the AVX2 family.
  virtual const ConvInt8Family& int8_family() const;
  // 128 × the largest Σ|w| over the output channels of the int8 weights in
  // `weight_data`: the bound of an output's int32 sum, int8 inputs being
  // -128 .. 127.
  long long int8_sum_bound() const;
  // The int8 blob packings for `opt` (input 8 where packing is on and 8
  // divides the input channels, sums 4 where 4 divides the outputs) set, and
  // the thread count the weights are blocked for returned: the load-time
  // count, 0 taken as the default count.
  int set_int8_packings(const NetOptions& opt);
  // Whether the kernel and `opt` take a Winograd int8 algorithm: 3x3,
  // stride and dilation 1, `winograd_conv` with F(2,3) or F(4,3) enabled, 9
  // or more input or output channels.
  bool int8_winograd_shape(const NetOptions& opt) const;
  // The int8 algorithm for `opt` whose sums come out exact for these
  // weights, the one choice of every x86 class: a Winograd shape takes
  // F(4,3) (where enabled) while int8_sum_bound() < 2^25, else F(2,3)
  // (where enabled) while it is below 2^29 and C_in ≤ `max_f23_channels`
  // (the most the level's F(2,3) driver takes: kMaxInt8F23Channels for the
  // families of convolution_int8.h); then im2col-gemm with `gemm_conv`, else
  // the packed direct kernel. Reads weight_data.
  Int8Algorithm exact_int8_algorithm(const NetOptions& opt, int max_f23_channels) const;
  // `algorithm`'s weights laid out by `family` (its own layouts), blocked
  // for `threads`; the family, the count and the algorithm recorded. 0, or
  // -100 when the layout cannot be made.
  int lay_out_int8_weights(const ConvInt8Family& family, Int8Algorithm algorithm, int threads);
  // The dequantisation factor of every output channel into dequant_scales
  // (1 / (weight scale × input scale), 0 for a weight scale of 0, and for
  // a NaN one when `nan_scale_gives_zero`), then weight_data released: 0,
  // or -100.
  int finish_int8_weights(bool nan_scale_gives_zero = true);
  // The steps of every int8 forward (forward_int8, conv_int8_forward_fma,
  // avx512::conv_int8_forward_avx512), the sums by run_int8_algorithm.
  int run_int8_forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;

 private:
  friend int conv_int8_forward_fma(const Convolution_sse2& layer,
                                   const Mat& bottom_blob,
                                   Mat& top_blob,
                                   const NetOptions& opt);
  int create_pipeline_int8(const NetOptions& opt);
};

// The int8 forward of the FMA and AVX classes (their forward_int8): the
// steps of Convolution_sse2::forward_int8 with the family and algorithm
// they prepared (conv_int8_prepare_weights_fma, convolution_x86_packed8.h).
int conv_int8_forward_fma(const Convolution_sse2& layer,
                          const Mat& bottom_blob,
                          Mat& top_blob,
                          const NetOptions& opt);

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_H_
