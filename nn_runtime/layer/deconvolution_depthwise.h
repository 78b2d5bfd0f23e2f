// DeconvolutionDepthWise: the grouped two-dimensional transposed convolution.
// Output channel oc of group g (cout_g = output_channels / group_count per
// group, cin_g = C / group_count inputs) takes only its group's input
// channels: input x(g·cin_g + q, i, j) adds weight(oc, q, u, v) · x to channel
// oc at row i·stride_y + u·dilation_y, column j·stride_x + v·dilation_x. With
// group_count = C = output_channels every channel has its own kernel
// (depthwise). The full-size result (extra_right columns and extra_bottom
// rows added), bias, fused activation and crop (border_* or target_width ×
// target_height with -233 / -234) are Deconvolution's (deconvolution.h).
// This class is the reference (packing 1) and the base of the x86 classes.
//
//   weight (oc, q, u, v) at ((oc × cin_g + q) × kernel_height + u) ×
//   kernel_width + v, weight_count = output_channels × cin_g × kernel area
//
// Parameters: 0 `output_channels`, 1 `kernel_width`, 11 `kernel_height`, 2
// `dilation_x`, 12 `dilation_y`, 3 `stride_x`, 13 `stride_y`, 4
// `border_left`, 15 `border_right`, 14 `border_top` (defaults to
// `border_left`), 16 `border_bottom` (defaults to `border_top`), 18
// `extra_right`, 19 `extra_bottom`, 20 `target_width`, 21 `target_height`, 5
// `has_bias`, 6 `weight_count`, 7 `group_count`, 9 `activation`, 10
// `activation_args`, 28 `weights_as_inputs` (the weights come as bottom 1, a
// blob of w kernel_width, h kernel_height, d cout_g, c input channels, and
// the bias as bottom 2).
//
// Threads: forwards only read the layer; any number may run at once.
// Ownership: the layer owns its weight, bias and parameter Mats.
// Errors (-1 with a log line): load_param for a `group_count` below 1, an
// `output_channels` that is negative or not a multiple of it, a negative
// kernel, stride, dilation or extra, a `weight_count` that is not
// `output_channels` × cin_g × kernel area for a whole cin_g ≥ 1 (0 when
// there is no output channel or the kernel is empty), or
// `activation_args` shorter than its type reads; load_model for weights
// stored other than as single precision; forward for an input whose channel
// count is not the model's (or not a multiple of `group_count` with weights
// as inputs) or not single precision, weight or bias blobs that are missing
// or of the wrong size, and a crop whose amounts come out negative. -100 for
// an empty load, a result that cannot be made or an empty output.
//
// Departures from the documented behaviour:
// - load_param. Documented: returns 0, nothing validated. Here the
//   refusals above. Taken as documented: a stride of 0 (the window of every
//   input row or column on the same origin), a dilation of 0 (every kernel
//   position on the window's origin), and an `output_channels` or kernel
//   of 0 with a `weight_count` of 0, whose empty load then fails
//   load_model with -100. Why: each refused value divides a size or places
//   the scatter or the gather outside the arrays: the model's input
//   channel count, which the forwards check and the x86 classes derive,
//   divides by the kernel area and cout_g, so a model of 0 outputs or an
//   empty kernel can hold no weight; the activation reads its arguments
//   past a shorter array. The x86 classes refuse a stride of 0 themselves
//   (deconvolution_depthwise_x86.h).
// - load_model. Documented: the weights loaded with type 0 and read as
//   floats. Here weights stored other than as single precision are refused
//   (-1). Why: an int8 table comes back with 1-byte elements, which the
//   scatter would read as floats past its end.
// - Forwards. Documented: no checks. Here a forward without weights, an
//   input that is empty, of more than 3 dims, of other channels or not
//   single precision, a full size past an int, a negative crop amount and,
//   with weights as inputs, too few bottoms and weight or bias blobs that
//   are empty, not float or of the wrong count are refused (-1, logged).
//   Why: each would read or write past the weights, the input or the
//   result.
#ifndef NN_RUNTIME_LAYER_DECONVOLUTION_DEPTHWISE_H_
#define NN_RUNTIME_LAYER_DECONVOLUTION_DEPTHWISE_H_

#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/deconvolution.h"

namespace mirava {
namespace vexa {

class DeconvolutionDepthWise : public Layer {
 public:
  DeconvolutionDepthWise();
  ~DeconvolutionDepthWise() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int kernel_area() const { return kernel_width * kernel_height; }
  // The model's input channel count: group_count × cin_g, from the weights.
  int input_channels() const;
  DeconvolutionCrop crop() const;
  // The full-size result for an input of w × h and a kernel of kw × kh:
  // false with a log line when a size would pass an int.
  bool full_output_size(int w, int h, int kw, int kh, int& outw, int& outh) const;
  // -1 with a log line unless `blob` is a single-precision blob of at most
  // three dimensions holding `channels` channels (c × packing).
  int check_input(const Mat& blob, int channels) const;

  int output_channels;
  int kernel_width;
  int kernel_height;
  int dilation_x;
  int dilation_y;
  int stride_x;
  int stride_y;
  int border_left;
  int border_right;
  int border_top;
  int border_bottom;
  int extra_right;
  int extra_bottom;
  int target_width;
  int target_height;
  int has_bias;
  int weight_count;
  int group_count;
  int activation;
  Mat activation_args;
  int weights_as_inputs;

  Mat weights;
  Mat biases;

 protected:
  // The weight blob of weights_as_inputs checked, flattened and re-laid as
  // `weights` is (scratch from temp_alloc), with its output channel count
  // and kernel size, and the bias (empty without has_bias). 0, -1 (with a
  // log line) or -100.
  int reorder_input_weights(const std::vector<Mat>& bottom_blobs,
                            Mat& reordered,
                            Mat& bias,
                            int& outc,
                            int& kw,
                            int& kh,
                            const NetOptions& opt) const;
};

// The reference kernel: `top_blob` already has its full-size shape and
// packing 1; `weights` in the layer order for `group_count` groups, `bias`
// top.c values or nothing.
void deconvolve_scatter(const Mat& bottom_blob,
                        Mat& top_blob,
                        const Mat& weights,
                        const Mat& bias,
                        int kernel_width,
                        int kernel_height,
                        int stride_x,
                        int stride_y,
                        int dilation_x,
                        int dilation_y,
                        int group_count,
                        int activation,
                        const Mat& activation_args);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DECONVOLUTION_DEPTHWISE_H_
