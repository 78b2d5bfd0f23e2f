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
// scale records or int8 weights without `int8_scale_mode`; create_pipeline
// and forward for int8 weights with `int8_inference` off (and, until the
// int8 kernels come, with it on); forward for an input whose channel count
// is not the weights' or is not single precision, weight or bias blobs of
// the wrong size. -100 for an empty load, padded input or output (an input
// smaller than the dilated window gives no output).
#ifndef NN_RUNTIME_LAYER_CONVOLUTION_DEPTHWISE_H_
#define NN_RUNTIME_LAYER_CONVOLUTION_DEPTHWISE_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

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
  // -1 with a log line for int8 weights: the float arithmetic would read
  // them as single precision.
  int check_int8_weights() const;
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
