// The frame of the x86 Convolution classes with blobs packed up to 8 lanes
// (`sse2::ConvolutionPacked8`): the FMA class (x86/convolution_x86_fma.h) and
// the AVX class (x86/convolution_x86_avx.h) are this frame with their own
// level's routines. The frame is baseline code: its path choice, pipeline
// and dispatch hold no vector code, and every weight layout and kernel it
// runs is reached through the routine table the class hands it, all
// compiled into that class's own object, so the AVX class never runs an
// instruction compiled for FMA.
//
//   Layer* conv = new_cpu_layer(LayerType::Convolution);  // a class on this frame
//   conv->load_param(pd); conv->load_model(mb); conv->create_pipeline(opt);
//   conv->forward(bottom, top, opt);
//
// On top of the baseline class's loading, gemm path, int8 path and
// weights-as-blobs forward (x86/convolution_x86.h):
//
// Packing: 8 for a channel count that is a multiple of 8, else 4 for a
// multiple of 4, else 1; all 1 with `packing_layout` off. The input packing
// comes from C_in, the output packing from C_out.
//
// Paths, in the order create_pipeline tries them (fp32 weights):
//   dilation  `packing_layout` off, square kernel, equal dilation above 1,
//             stride 1: a dilation-1 Convolution sub-layer on the d × d
//             phases of the padded input (the table's `dilation_phases`)
//   winograd  3x3 stride 1 dilation 1 with `winograd_conv`, a Winograd kind
//             enabled and 9 or more input or output channels: the kind the
//             rules pick (the F(2,3) rule conv3x3s1_winograd_rule_sse2, the
//             F(6,3) rule conv3x3s1_winograd_rule_fma), weights transformed
//             once and blocked for the load-time thread count
//             (internal/convolution_winograd_fma.h); a forward picks among
//             the prepared kinds by the rules on the real size, and the
//             activation's layer runs on its output
//   gemm      every 1×1 kernel, and with `gemm_conv` any layer whose weight
//             volume 8 × C_out × dilations × strides × kernel area × C_in
//             outgrows the L2 cache or with more than 16 input or output
//             channels: im2col of the input and a Gemm sub-layer, the
//             activation's layer after it
//   packed    the seven dedicated kernels (3x3 stride 1 from packing 8 to 8,
//             1 to 8, 8 to 1 and 1 to 4; 3x3 stride 2 from 1 to 8 and 1 to
//             4; 2x2 stride 1 from 8 to 8), weights in the per-packing
//             layout, the activation sub-layer after them; else the general
//             kernel on the grouped layout, which applies bias and
//             activation itself
// The path create_pipeline prepared is recorded, and every forward runs that
// path whatever options it is given.
//
// Departures from the documented behaviour of these classes, on purpose:
// - Thread count. Described: the load-time count is kept as given, and a
//   forward after a load with 0 plans its blocks with its own count. Here:
//   0 is resolved to the default count at load, the Winograd weights'
//   scratch has at least one slice, and every forward blocks with the
//   stored count (logging when its own differs). Why: blocks planned with
//   another count than the weights' read the weights in a wrong layout, and
//   a 0 count would leave the weight scratch without a slice.
// - Winograd errors. Described: the weight transforms and forwards report
//   nothing. Here: they return -100 when memory runs out (create_pipeline
//   or forward passes it on; nothing is written through an empty Mat) and
//   -1 for weights blocked for another shape. Why: a failed allocation would
//   otherwise be written through or reported as success.
// - int8 weights. Described: with `int8_inference` off they go down the fp32
//   paths. Here: create_pipeline refuses them (-1, logged). Why: the fp32
//   kernels would read the 1-byte weights as floats, four times past their
//   end. With `int8_inference` on, the baseline class's int8 algorithms and
//   layouts run on one kernel family (x86/convolution_int8.h), chosen at
//   create_pipeline and kept by every forward (-1, logged, should the
//   processor's answers change): AVX2's, else XOP's, else the class's own
//   128-bit code (the FMA class's and the AVX class's are the same source,
//   compiled into each level's objects).
// - int8 algorithm choice. Described: F(4,3) for every Winograd shape, any
//   reduction length. Here: F(4,3) only while 128 × the largest Σ|w| of an
//   output channel stays below 2^25 (its division by 576 is exact up to
//   there), else F(2,3) below 2^29 where `winograd_variant_1` allows it,
//   else im2col-gemm (with `gemm_conv`) or packed direct. The
//   thread count the weights were blocked for (a count of 0 taken as the
//   default count) is kept and every forward blocks its input for it.
// - AVX2 Winograd tiles. Described: the column tile takes the room left
//   beside a weight tile, L - TM · TK, in unsigned 64-bit arithmetic. Here:
//   a weight tile that fills L leaves the column tile at its least, 4 (as
//   the gemm rule does). Why: the unsigned difference wraps, and the column
//   tile would grow to all of N.
// - Int8 kernels' reads. Described: the AVX2 direct kernel and input
//   transforms read an unpacked input's 8 planes with a hardware gather, and
//   the im2col packers read a stride-2 run of r columns as every second byte
//   of 2r loaded bytes. Here: 8 byte loads, and the 2r-byte load only where
//   all of it lies within the input (x86/convolution_int8.h). Why: the
//   gather reads 4 bytes at each address and the run's load one byte past
//   its last value, both past the input's end on its last row.
// - Results. Described: create_pipeline always returns 0. Here: -1 (logged)
//   for a kernel, stride or dilation below 1, an `output_channels` below 1 or
//   a `weight_count` that is not `output_channels` × kernel area × a whole
//   channel count (as load_param refuses them), or when the activation's
//   layer cannot be made; -100 when a weight layout cannot be allocated; a
//   sub-layer's failing code is passed on. The path is then unprepared and
//   forward refuses with -1. A second create_pipeline keeps what the first
//   prepared (its weights are gone from `weight_data`) and leaks nothing;
//   after destroy_pipeline, a forward of the gemm or dilation path (whose
//   sub-layer is gone) refuses with -1, and so does a new create_pipeline,
//   which has no weights left to build the sub-layer from.
//   The gemm condition's weight volume is computed in 64
//   bits (a large layer's overflows 32).
// - Dilation. Described: the phase path needs an output of at least d × d and
//   the layer has nothing else for a smaller one. Here: the phase path serves
//   every output of at least 1 × 1 and skips the phases without an output
//   pixel (the same values as the direct convolution); a failing phase
//   forward is returned.
// - Refused inputs. An input whose channel count is not C_in (-1), and a
//   padded input smaller than the kernel extent (-1, logged, before the
//   output is created), on every path; a 1-D input takes the 1-D path only
//   when w × packing is C_in. An int8 forward refuses an input that is not
//   3-D (-1, logged).
// - Forward results. Described: the activation layer's and the Gemm's
//   results (and, on the int8 path, everything after the sums) are not
//   looked at, and the 1-D path's output view keeps `d` and `cstep`. Here:
//   a failing code ends the forward with that code, a Gemm that hands back
//   storage of another shape gives -1, and the view's `cstep` is its width.
//   Why: a failed step leaves the top unwritten or
//   unactivated under a 0, and a kept `cstep` of 1 counts the w values of
//   the view as one.
// - Input packing. Described: the packing as the net delivers it. Here: an
//   input of another packing than the prepared one is repacked first (from
//   `temp_alloc`). Why: the prepared weights are laid out for that packing.
// - Sub-layers at destruction. Described: the destructor leaves the
//   activation, dilation and Gemm sub-layers to destroy_pipeline. Here: it
//   deletes those still there. Why: a layer destroyed without
//   destroy_pipeline leaked them.
// - Blocking. The general kernel runs 12 outputs of a row per step (then 3,
//   2, 1), the dedicated pack-1 kernels pairs of output channels over 4, 3,
//   2, 1 pixels and single channels over 8, 4, 2, 1, each output's running
//   value kept in registers across the input channels. Every output keeps
//   its chain in the described order: the same bits.
//
// Threads, ownership and errors: as Convolution_sse2.
#ifndef NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_PACKED8_H_
#define NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_PACKED8_H_

#include "nn_runtime/layer/x86/convolution_x86.h"

namespace mirava {
namespace vexa {

namespace conv_shared {
struct DilationPhases;
}  // namespace conv_shared

namespace sse2 {

// A level's routines for the frame (internal/convolution_packed_fma.h
// describes them and their weight layouts).
struct ConvolutionPacked8Routines {
  using Direct = void (*)(const Mat& bottom, Mat& top, const Mat& weights, const float* bias);
  void (*pack_per_packing)(const Mat& weight_data,
                           Mat& packed,
                           int n_in,
                           int n_out,
                           int kernel_w,
                           int kernel_h,
                           int p_in,
                           int p_out);
  void (*pack_grouped)(const Mat& weight_data,
                       Mat& packed,
                       int n_in,
                       int n_out,
                       int kernel_w,
                       int kernel_h);
  int (*dilation_phases)(const conv_shared::DilationPhases& layer,
                         const Mat& padded,
                         Mat& top,
                         const NetOptions& opt);
  Direct k3s1_in8_out8;
  Direct k2s1_in8_out8;
  Direct k3s1_in1_out8;
  Direct k3s2_in1_out8;
  Direct k3s1_in8_out1;
  Direct k3s1_in1_out4;
  Direct k3s2_in1_out4;
  using WinogradWeights = int (*)(const Mat& weight_data, Mat& weights, int K, int M, int nthreads);
  // On the padded input (the output's size + 2).
  using WinogradForward = int (*)(const Mat& padded,
                                  Mat& top,
                                  const Mat& weights,
                                  const Mat& bias_data,
                                  int nthreads,
                                  const NetOptions& opt);
  WinogradWeights winograd23_weights;
  WinogradWeights winograd43_weights;
  WinogradWeights winograd63_weights;
  WinogradForward winograd23_forward;
  WinogradForward winograd43_forward;
  WinogradForward winograd63_forward;
  void (*general)(const Mat& bottom,
                  Mat& top,
                  const Mat& weights,
                  const float* bias,
                  int kernel_w,
                  int kernel_h,
                  int dilation_w,
                  int dilation_h,
                  int stride_w,
                  int stride_h,
                  int activation_type,
                  const Mat& activation_args);
};

class ConvolutionPacked8;

// The F(6,3) shape rule of the FMA and AVX classes (true where F(6,3) is the
// preferred kind for a w × h padded input): the table of
// conv3x3s1_winograd63_rule_sse2 (channel bands 8-15, 16-31 and 32-63 both
// ways, min(w, h)). Baseline code.
bool conv3x3s1_winograd_rule_fma(int input_channels, int output_channels, int w, int h);

// The int8 preparation of the FMA and AVX classes (`layer` has int8 weights
// and create_pipeline's shared steps have run): chooses the algorithm (the
// order and Winograd bounds of this header's departures), lays the weights
// out in the layouts of the kernel family this processor runs (AVX2's
// packers where it has AVX2, else XOP's or the class's own 128-bit
// layouts), fills `dequant_scales` (1 / (weight scale × input scale), 0 for
// a weight scale of 0 or NaN) and releases `weight_data`. Returns 0, or
// -100 when a weight layout cannot be allocated (the layer then holds no
// prepared algorithm). Baseline code: every layout comes from the family's
// own object.
int conv_int8_prepare_weights_fma(ConvolutionPacked8& layer, const NetOptions& opt);

class ConvolutionPacked8 : public Convolution_sse2 {
 public:
  explicit ConvolutionPacked8(const ConvolutionPacked8Routines& routines);
  ~ConvolutionPacked8() override;

  int create_pipeline(const NetOptions& opt) override;

  // The packing of `channels` channels with packing on.
  static int packing_of(int channels);
  // Whether (input packing, output packing, kernel, stride, dilation) is one
  // of the seven dedicated kernels' rows.
  static bool has_dedicated_kernel(int p_in,
                                   int p_out,
                                   int kernel_w,
                                   int kernel_h,
                                   int stride_w,
                                   int stride_h,
                                   int dilation_w,
                                   int dilation_h);
  // The fp32 path create_pipeline takes for this layer's shape under `opt`
  // with an L2 cache of `l2_size` bytes (kDilation, kWinograd, kGemm,
  // kPacked3x3 or kPackedGeneral).
  Path choose_fp32_path(const NetOptions& opt, long long l2_size) const;
  // The input and output packings create_pipeline prepared.
  int prepared_input_packing() const { return prepared_in_pack_; }
  int prepared_output_packing() const { return prepared_out_pack_; }
  // The level's routines the frame runs.
  const ConvolutionPacked8Routines& routines() const { return routines_; }

 protected:
  // conv_int8_prepare_weights_fma. Out of line for the reason
  // convolution_x86.h gives.
  int prepare_int8_weights(const NetOptions& opt) override;
  int forward_padded(const Mat& padded, Mat& top_blob, const NetOptions& opt) const override;
  int forward_packed(const Mat& padded, Mat& top_blob, const NetOptions& opt) const override;
  int create_winograd(const NetOptions& opt) override;
  int forward_winograd(const Mat& padded, Mat& top_blob, const NetOptions& opt) const override;
  // conv3x3s1_winograd_rule_fma.
  WinogradRule winograd63_rule() const override;

 private:
  friend int conv_int8_prepare_weights_fma(ConvolutionPacked8& layer, const NetOptions& opt);
  // -1 with a log line unless the parameters describe a layer (create_pipeline
  // may run on fields a caller set without load_param).
  int check_shape() const;
  // A create_pipeline after the weights went into an earlier one's prepared
  // form: 0 when that form (and its sub-layer) is still there, with the
  // activation's layer made anew if destroy_pipeline took it; else -1.
  int keep_prepared(const NetOptions& opt);

  const ConvolutionPacked8Routines& routines_;
};

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CONVOLUTION_X86_PACKED8_H_
