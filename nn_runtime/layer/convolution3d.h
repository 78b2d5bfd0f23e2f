// Convolution3D: the direct convolution of a 4-D blob (c channels of d
// slices of h rows of w columns). Output channel p at (z, i, j) is
//
//   act(bias[p] + Σ_q Σ_k weight[(p·C + q)·maxk + k] · padded[q][base + offset[k]])
//
// with maxk = kernel_w·kernel_h·kernel_d, kernel positions ordered depth,
// row, column, and base the window's first cell (z·stride_d, i·stride_h,
// j·stride_w). Padding: the six explicit pads when any is positive, or
// automatic ("same") totals dilation·(kernel − 1) − ((size − 1) mod stride)
// per axis when all six are -233 (odd cell after) or -234 (odd cell before
// on w and h, after on d). ConvolutionDepthWise3D (convolution_depthwise3d.h)
// is the grouped form and shares all of this.
//
// Parameters: 0 out_channels, 1 kernel_w, 11 kernel_h, 21 kernel_d,
// 2/12/22 dilation w/h/d, 3/13/23 stride w/h/d (h and d default to w),
// 4 pad_left, 15 pad_right, 14 pad_top, 16 pad_bottom, 24 pad_front,
// 17 pad_behind, 18 pad_value, 5 has_bias, 6 weight_count,
// 9 activation_type, 10 activation_params. One class for every registry
// (SSE2 falls back on it).
//
// Departures from the described layer (rows "Convolution3D" in
// docs/nn-runtime.md), each a read out of bounds the described arithmetic
// allows:
// - a negative kernel extent or dilation is refused at load_param: the
//   extent made more windows than the padded side holds, the dilation read
//   before the window (before the blob for the first one);
// - a stride of 0 is refused at load_param: the output size divides by it;
// - too few activation_params for the activation are refused at
//   load_param: the activation read past the array;
// - a padded input short of the dilated kernel gives -100: the truncating
//   division made one window there when it fell short by less than a
//   stride, and that window read past the padded row;
// - forward refuses an input that is not a plain 4-D fp32 blob (it was
//   read as floats past its end) and a padded extent past an int (it
//   wrapped into a small or negative one).
//
// Threads: after load_model forward only reads the layer; any number may run
// at once. Ownership: the layer owns its weight, bias and parameter Mats.
// Errors (-1 with a log line): load_param for a negative kernel or
// dilation, a stride of 0, a positive pad beside a negative one, or too few
// activation parameters;
// load_model for weights that are not single precision; forward for an
// input that is not a plain 4-D fp32 blob, weights that do not hold
// out_channels × C × maxk values (when a kernel cell reads them), or an
// extent that passes an int with its pads (described as used unchecked;
// refused here rather than wrapped into a small or negative one). -100 for
// an empty load, an input smaller than the dilated kernel, out_channels
// below 1 (no output), or a blob that cannot be made. A kernel of 0 cells
// makes every output the activated bias; a dilation of 0 reads a window's
// first cell along its axis for every kernel position. A negative
// automatic total (a stride above the kernel's extent) pads nothing on its
// axis.
#ifndef NN_RUNTIME_LAYER_CONVOLUTION3D_H_
#define NN_RUNTIME_LAYER_CONVOLUTION3D_H_

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Convolution3D : public Layer {
 public:
  Convolution3D();
  ~Convolution3D() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // The padding step: `padded` shares the input when nothing is added. 0,
  // or with `padded` empty: -1 (logged) when a padded extent would pass an
  // int, -100 when the copy failed.
  int pad_bottom_blob(const Mat& bottom_blob, Mat& padded, const NetOptions& opt) const;

  int out_channels;
  int kernel_w, kernel_h, kernel_d;
  int dilation_w, dilation_h, dilation_d;
  int stride_w, stride_h, stride_d;
  int pad_left, pad_right, pad_top, pad_bottom, pad_front, pad_behind;
  float pad_value;
  int has_bias;
  int weight_count;
  int activation_type;
  Mat activation_params;

  Mat weight_data;
  Mat bias_data;

 protected:
  // Reads every parameter but group; `layer` names the type in logs.
  int load_common_param(const ParamDict& pd, const char* layer);
  // The forward in `group` groups (1 here).
  int convolve(const Mat& bottom_blob, Mat& top_blob, int group, const NetOptions& opt) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CONVOLUTION3D_H_
