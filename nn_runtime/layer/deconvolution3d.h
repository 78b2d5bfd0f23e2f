// Deconvolution3D: the transposed convolution of a 4-D blob. Every input
// value is scattered through the kernel (positions ordered depth, row,
// column) onto the full-size result of extents
//
//   W = (w − 1)·stride_w + dilation_w·(kernel_w − 1) + 1 + output_pad_right
//
// (H and D alike), which starts at the bias, takes the activation and is
// then cut: the six pads when any is positive, else to output_w × output_h
// × output_d (all above 0; the odd element off the end of each axis when any
// pad is -233, off the start when any is -234), else not at all.
// DeconvolutionDepthWise3D (deconvolution_depthwise3d.h) is the grouped form.
//
// Parameters: 0 out_channels, 1/11/21 kernel w/h/d, 2/12/22 dilation,
// 3/13/23 stride (h and d default to w), 4 pad_left, 15 pad_right, 14
// pad_top, 16 pad_bottom, 24 pad_front, 17 pad_behind, 18/19/20 output pad
// right/bottom/behind, 25/26/27 output w/h/d, 5 has_bias, 6 weight_count,
// 9 activation_type, 10 activation_params. Weights from the model only. One
// class for every registry (SSE2 falls back on it).
//
// Departures from the described layer (rows "Deconvolution3D" in
// docs/nn-runtime.md):
// - a negative kernel extent, dilation, stride or output pad is refused at
//   load_param: the scatter wrote before or past the full-size result;
// - too few activation_params for the activation are refused at
//   load_param: the activation read past the array;
// - a negative cut margin (a negative pad beside a positive one) is
//   refused at forward: the cut clamps its window, so the top kept cells
//   the margin does not take off;
// - a full extent past an int (-1) and a full result of more values than
//   an int counts (-100) are refused: the sizes wrapped;
// - forward refuses an input that is not a plain 4-D fp32 blob: it was read
//   as floats past its end.
//
// Threads: after load_model forward only reads the layer; any number may run
// at once. Ownership: the layer owns its weight, bias and parameter Mats.
// Errors (-1 with a log line): load_param for a negative kernel, stride,
// dilation or output pad, or too few activation parameters; load_model for weights that are not
// single precision; forward for an input that is not a plain 4-D fp32 blob, weights that do not
// hold out_channels × C × maxk values, a negative cut, a requested size above the full size, or a
// full extent (with its output pad) beyond an int. -100 for an empty load, margins past an extent
// (logged by copy_cut_border_3d), a cut that leaves nothing, requested
// sizes whose pads are neither positive nor -233 / -234 (not logged), a full
// result of more values than an int counts or of none (out_channels below
// 1, a kernel of 0 cells on a side of one input), or a blob that cannot be
// made. A kernel of 0 cells scatters nothing (the result is the activated
// bias); a stride or dilation of 0 stacks the scatter on the first cells of
// its axis.
#ifndef NN_RUNTIME_LAYER_DECONVOLUTION3D_H_
#define NN_RUNTIME_LAYER_DECONVOLUTION3D_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Deconvolution3D : public Layer {
 public:
  Deconvolution3D();
  ~Deconvolution3D() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // The cut from the full-size result into `top_blob` (rules above): 0, -1
  // for a negative margin, -100 for an empty output.
  int cut_top_blob_padding(const Mat& full, Mat& top_blob, const NetOptions& opt) const;

  int out_channels;
  int kernel_w, kernel_h, kernel_d;
  int dilation_w, dilation_h, dilation_d;
  int stride_w, stride_h, stride_d;
  int pad_left, pad_right, pad_top, pad_bottom, pad_front, pad_behind;
  int output_pad_right, output_pad_bottom, output_pad_behind;
  int output_w, output_h, output_d;
  int has_bias;
  int weight_count;
  int activation_type;
  Mat activation_params;

  Mat weight_data;
  Mat bias_data;

 protected:
  int load_common_param(const ParamDict& pd, const char* layer);
  // The forward in `group` groups (1 here).
  int deconvolve(const Mat& bottom_blob, Mat& top_blob, int group, const NetOptions& opt) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DECONVOLUTION3D_H_
