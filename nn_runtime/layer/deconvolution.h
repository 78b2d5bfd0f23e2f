// Deconvolution: the two-dimensional transposed convolution of the runtime.
// Every input value x(q, i, j) adds weight(p, q, u, v) · x(q, i, j) to output
// channel p at row i·stride_h + u·dilation_h, column j·stride_w + v·dilation_w
// (the kernel is not flipped). The full-size result
//
//   outw = (w − 1)·stride_w + dilation_w·(kernel_w − 1) + 1 + output_pad_right
//   outh = (h − 1)·stride_h + dilation_h·(kernel_h − 1) + 1 + output_pad_bottom
//
// starts at the bias, takes the fused activation, and is then cropped
// (cut_top_blob_padding): by the four pads when one is positive, else, when
// output_w and output_h are both positive, down to that size with the odd
// row and column off the bottom and right (a pad of -233) or off the top and
// left (-234). This class is the reference (packing 1) and the base of the x86
// classes (x86/deconvolution_x86.h), which keep its loading and its crop.
//
//   C_in = weight_count / (kernel_w × kernel_h) / output_channels
//   weight (p, q, u, v) at ((p × C_in + q) × kernel_h + u) × kernel_w + v
//
//   Layer* layer = new_cpu_layer(LayerType::Deconvolution);
//   layer->load_param(pd); layer->load_model(mb); layer->create_pipeline(opt);
//   layer->forward(bottom, top, opt);
//
// Parameters: 0 `output_channels`, 1 `kernel_w`, 11 `kernel_h`, 2
// `dilation_w`, 12 `dilation_h`, 3 `stride_w`, 13 `stride_h`, 4 `pad_left`,
// 15 `pad_right`, 14 `pad_top` (defaults to `pad_left`), 16 `pad_bottom`
// (defaults to `pad_top`), 18 `output_pad_right`, 19 `output_pad_bottom`, 20
// `output_w`, 21 `output_h`, 5 `has_bias`, 6 `weight_count`, 9
// `activation_type`, 10 `activation_args`, 28 `dynamic_weight` (the weights
// and bias come as bottoms 1 and 2: a 4-D blob of w kernel_w, h kernel_h,
// d output channels, c input channels, and the bias).
// Weights: `weight_count` tagged single-precision values, then
// `output_channels` raw bias floats with `has_bias`.
//
// Threads: forwards only read the layer; any number may run at once.
// Ownership: the layer owns its weight, bias and parameter Mats.
// Errors (-1 with a log line): load_param for an `output_channels`, kernel,
// stride or dilation below 1, a negative output_pad, a `weight_count` that
// is not `output_channels` × C_in × kernel area with C_in ≥ 1, or
// `activation_args` shorter than its type reads; load_model for weights
// stored other than as single precision; forward for an input whose channel
// count is not C_in or whose scalars are not single precision, dynamic weight
// or bias blobs of the wrong size or too few bottoms, and a crop whose amounts
// come out negative. -100 for an empty weight table, a result that cannot be
// made or an empty output after the crop.
//
// Departures from the documented behaviour:
// - load_param. Described: never fails. Here: -1 (logged) for an
//   `output_channels`, kernel, stride or dilation below 1, a negative
//   output pad, a dilated kernel of 2^30 or more, and a `weight_count` that
//   is no positive multiple of outputs × kernel area. Why: C_in divides by
//   `output_channels` and the kernel area, and the others place the scatter
//   outside the result.
// - load_model. Described: the weights are loaded with type 0 and read as
//   floats. Here: weights stored other than as single precision are refused
//   (-1). Why: the kernel reads floats, so an int8 or half table would be
//   read past its end as other numbers.
// - Forwards. Described: no check of the input or the weights. Here: -1
//   (logged) for an input whose channel count is not C_in or whose scalars
//   are not single precision, for a forward without weights, and for a full
//   output side past an int; a packed input is repacked to packing 1 (the
//   same sums). Why: the kernel reads `output_channels` × c × kernel area
//   weights for c input channels, past `weight_data` for a wider input, and
//   a wrapped side would place the scatter outside the result.
#ifndef NN_RUNTIME_LAYER_DECONVOLUTION_H_
#define NN_RUNTIME_LAYER_DECONVOLUTION_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Deconvolution : public Layer {
 public:
  Deconvolution();
  ~Deconvolution() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // The crop of the full-size result into `top_blob` with this layer's
  // amounts (DeconvolutionCrop below).
  int cut_top_blob_padding(const Mat& uncropped_top, Mat& top_blob, const NetOptions& opt) const;
  // Whether the full-size result is cropped (DeconvolutionCrop::crops).
  bool crops_output() const;
  // The full-size result for an input of w × h and a kernel of kw × kh:
  // false with a log line when a size would pass an int.
  bool full_output_size(int w, int h, int kw, int kh, int& outw, int& outh) const;

  int kernel_area() const { return kernel_w * kernel_h; }
  // C_in, from the weight count.
  int input_channels() const { return weight_count / kernel_area() / output_channels; }
  int dilated_kernel_w() const { return dilation_w * (kernel_w - 1) + 1; }
  int dilated_kernel_h() const { return dilation_h * (kernel_h - 1) + 1; }

  // -1 with a log line unless `blob` is a single-precision blob of at most
  // three dimensions holding `channels` channels (c × packing).
  int check_input(const Mat& blob, int channels) const;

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
  int output_pad_right;
  int output_pad_bottom;
  int output_w;
  int output_h;
  int has_bias;
  int weight_count;
  int activation_type;
  Mat activation_args;
  int dynamic_weight;

  Mat weight_data;
  Mat bias_data;

 protected:
  // The dynamic-weight bottoms checked and flattened: the weights re-laid
  // as `weight_data` is (output channel, input channel, kernel position;
  // scratch from temp_alloc), their output channel count and kernel size,
  // and the bias (empty without has_bias). 0, -1 (with a log line) or -100.
  int reorder_dynamic_weights(const std::vector<Mat>& bottom_blobs,
                              Mat& weights,
                              Mat& bias,
                              int& out_channels,
                              int& kw,
                              int& kh,
                              const NetOptions& opt) const;
};

// The crop amounts of the transposed convolutions (Deconvolution and the
// grouped DeconvolutionDepthWise): the four pads, or, when none is positive,
// the requested output size with -233 / -234 in a pad.
struct DeconvolutionCrop {
  int pad_left;
  int pad_right;
  int pad_top;
  int pad_bottom;
  int output_w;
  int output_h;
  // Whether the full-size result is cropped, so that it is scratch
  // (temp_alloc) rather than the output itself (blob_alloc).
  bool crops() const;
};

// The crop of the full-size result into `top_blob` (rules in the Deconvolution
// comment above). With output_w and output_h set but neither a positive pad
// nor -233 / -234, `top_blob` stays as it was. 0; -1 with a log line naming
// the layer (`layer_kind` and its name) when an amount comes out negative; -100 when `top_blob` is
// empty afterwards.
int cut_top_blob_padding(const Mat& uncropped_top,
                         Mat& top_blob,
                         const DeconvolutionCrop& crop,
                         const char* layer_kind,
                         const Layer& layer,
                         const NetOptions& opt);

// The reference kernel: `top_blob` already has its full-size shape and
// packing 1; `weights` holds top.c × bottom.c × kernel_w × kernel_h scalars
// in the layer order, `bias` top.c values or nothing.
void deconvolution_naive(const Mat& bottom_blob,
                         Mat& top_blob,
                         const Mat& weights,
                         const Mat& bias,
                         int kernel_w,
                         int kernel_h,
                         int stride_w,
                         int stride_h,
                         int dilation_w,
                         int dilation_h,
                         int activation_type,
                         const Mat& activation_args);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DECONVOLUTION_H_
