// ConvolutionDepthWise: the grouped 2-D convolution. Input and output
// channels are split into `group` equal groups; output channel o of group g
// (N_g = N / group outputs, C_g = C / group inputs per group) at (y, x) is
//
//   act(bias[o] + Σ_q Σ_k weight[(o·C_g + q)·K + k] ·
//                 padded[g·C_g + q][y·stride_h + u·dilation_h][x·stride_w + v·dilation_w])
//
// over the window positions k = u·kernel_w + v. With group = C = N each
// channel has its own window (the depthwise case, weights c·K + k). The
// border follows Convolution (explicit pads, or -233 / -234 for SAME).
//
// Parameters: 0 `output_channels`, 1 `kernel_w`, 11 `kernel_h`, 2
// `dilation_w`, 12 `dilation_h`, 3 `stride_w`, 13 `stride_h`, 4 `pad_left`,
// 15 `pad_right`, 14 `pad_top`, 16 `pad_bottom`, 18 `pad_value`, 5
// `has_bias`, 6 `weight_count`, 7 `group`, 8 `int8_scale_mode` (0, 1, 2,
// 101, 102), 9 `activation_type`, 10 `activation_args`, 19
// `weights_from_input` (weights and bias come as bottoms 1 and 2; the
// weight blob is (w kw, h kh, c N), or (w kw, h kh, d C_g, c N)).
// Weights: `weight_count` tagged values, `output_channels` raw bias floats
// with `has_bias`; int8 scales by mode: 1 and 101 one weight scale per
// group and one input scale, 2 and 102 one of each; from 101 on one output
// scale. Single scales are spread to one per group; single-precision
// weights of an int8 layer are quantised once at load, group by group.
//
// Threads: forwards only read the layer; any number may run at once.
// Errors (-1 with a log line): load_param for a `group`, kernel, stride or
// dilation below 1, an `output_channels` below 1 or not a multiple of
// `group` (-100 for the latter), a `weight_count` that is not a positive
// multiple of `output_channels` × kernel area, an unknown
// `int8_scale_mode` or one beside `weights_from_input`, or
// `activation_args` shorter than its type reads; load_model for missing
// scale records, int8 weights without `int8_scale_mode`, or int8 sums of
// more terms than int32 holds exactly; create_pipeline and forward for int8
// weights with `int8_inference` off (the float arithmetic would read them as
// single precision); forward for a packed float input, an input whose channel count is not the
// weights' or is neither single precision nor (int8 path) int8, weight or
// bias blobs of the wrong size, or a padded side beyond an int. -100 for an
// empty load, padded input or
// output (an input smaller than the dilated window gives no output), and
// from the int8 path for an input channel count that `group` does not
// divide.
//
// int8 path (int8 weights with `int8_inference` on): the input is quantised
// with the input scale (unless it is int8 already), each output is an exact
// int32 sum S of int8 products, finished as
//   v = float(S) · 1 / (weight_scale[g] · input_scale[g]) (0 for a zero
//       weight scale), + bias[o], then the activation;
//   float v for `int8_scale_mode` 1 and 2, round-half-away(v · output_scale)
//   clamped to [-127, 127] as int8 for 101 and 102.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - The int8 border: documented, the quantised input is bordered with
//   `pad_value` itself, the float written into int8 elements. Here the
//   border holds `pad_value` quantised with the input scale,
//   round-half-away(pad_value · input_scale) clamped to [-127, 127], as the
//   quantised input would hold that value (0 stays 0). Why: the raw float
//   is on another scale than the values beside it (a pad of 1.0 with an
//   input scale of 50 stood for 0.02), so every window touching the border
//   summed a different pad than the float path.
// - Loading. Documented: load_param fails only (-100) for an
//   `output_channels` that `group` does not divide; load_model tests none
//   of its loads. Here the refusals listed under Errors. Why: the sizes
//   divide by `group`, the strides and the kernel area; an unknown int8
//   mode loads no scales that the quantisation then reads; the activation
//   reads its arguments past a shorter array; missing scales are read by
//   the int8 forward and longer int32 sums could wrap.
// - int8 weights with `int8_inference` off. Documented: create_pipeline is
//   the Layer default and the forward runs the float path. Here both refuse
//   (-1). Why: the float path reads the int8 bytes as floats, four times
//   past the weights.
// - Forward checks. Documented: none. Here a forward without weights, an
//   input that is not unpacked 3-D single precision or whose channels are
//   not the weights', a short bias and a padded side past an int are
//   refused (-1), and a padded input narrower than the dilated window gives
//   -100. Why: the loops would read a packed input as unpacked and read
//   past the weights, the bias or the input, and the truncating size
//   formula makes one window past the padded row when the shortfall is
//   below a stride. The int8 path refuses an input that is neither fp32
//   nor int8 or of other channels (-1) and brings a packed one to packing 1
//   with its quantisation, which the x86 int8 path shares.
// - Weights from blobs. Documented: -100 only for an empty flattened blob,
//   0 otherwise. Here too few bottoms, no top and a weight blob that is not
//   single precision are refused (-1), and the one-shot layer's failing
//   code is returned. Why: the bottoms would be read past their end, and a
//   refused one-shot layer leaves the top unwritten under a 0.
#ifndef NN_RUNTIME_LAYER_CONVOLUTION_DEPTHWISE_H_
#define NN_RUNTIME_LAYER_CONVOLUTION_DEPTHWISE_H_

#include <cstdint>
#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Convolution;

class ConvolutionDepthWise : public Layer {
 public:
  ConvolutionDepthWise();
  ~ConvolutionDepthWise() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  int create_pipeline(const NetOptions& opt) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  // The int8 arithmetic on a packing-1 output; run by forward for int8
  // weights with `int8_inference` on.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;

  // Shared with the x86 int8 path.
  // The input channel count the weights imply (group × C_g).
  int weight_input_channels() const;
  // -1 with a log line unless `blob` is a 3-D blob of `weight_input_channels`
  // single-precision or int8 scalars.
  int check_int8_input(const Mat& blob) const;
  // The input of the int8 path quantised (when float) with one input
  // scale per channel, at `packing` (1 or 8) and bordered for the layer's
  // window (scratch from temp_alloc) into `padded`: 0, or with `padded`
  // empty -1 (logged) when a padded side would pass an int, -100 for any
  // other failure.
  int int8_padded_input(const Mat& bottom_blob,
                        int packing,
                        const NetOptions& opt,
                        Mat& padded) const;

  int output_channels;
  int kernel_w;
  int kernel_h;
  int dilation_w;
  int dilation_h;
  int stride_w;
  int stride_h;
  int pad_left;
  int pad_right;
  int pad_top;
  int pad_bottom;
  float pad_value;
  int has_bias;
  int weight_count;
  int group;
  int int8_scale_mode;
  int activation_type;
  Mat activation_args;
  int weights_from_input;

  Mat weight_data;
  Mat bias_data;
  Mat weight_int8_scales;
  Mat input_int8_scales;
  Mat output_int8_scales;

 protected:
  // The border is Convolution's: a stand-in layer carries this layer's
  // window, dilation, stride, pads and pad value.
  void set_border_geometry(Convolution& border) const;
  // -1 with a log line for int8 weights with `int8_inference` off: the
  // float arithmetic would read them as single precision.
  int check_int8_weights(const NetOptions& opt) const;
  // Checks, borders and convolves `bottom_blob` with `weights` (N × C_g ×
  // kh × kw scalars) and `bias` (N values or empty) into `top_blob`.
  int run(const Mat& bottom_blob,
          Mat& top_blob,
          const Mat& weights,
          const Mat& bias,
          int kw,
          int kh,
          int num_output,
          const NetOptions& opt) const;
};

// The dequantisation factor of an int8 sum: 0 for a zero weight scale.
float depthwise_int8_factor(float weight_scale, float input_scale);
// An int8 output value: half away from zero, clamped to [-127, 127] (a NaN
// gives -127).
int8_t depthwise_int8_requantize(float value);

// The float arithmetic of the layer on a bordered packing-1 input: `top`
// has its shape already (its c is the output count).
void group_conv_float(const Mat& padded,
                      Mat& top,
                      const Mat& weights,
                      const Mat& bias,
                      int kernel_w,
                      int kernel_h,
                      int stride_w,
                      int stride_h,
                      int dilation_w,
                      int dilation_h,
                      int group,
                      int activation_type,
                      const Mat& activation_args);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CONVOLUTION_DEPTHWISE_H_
