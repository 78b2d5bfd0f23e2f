// DeformableConv2D: a 2-D convolution whose kernel elements read the input
// at learned, fractional positions. For output position (oy, ox) and kernel
// element t = ky·kernel_w + kx the sample position is
//
//   y = (oy·stride_h − pad_top + ky·dilation_h) + offset[2t][oy][ox]
//   x = (ox·stride_w − pad_left + kx·dilation_w) + offset[2t + 1][oy][ox]
//
// read by bilinear interpolation (corners outside the input count 0; a
// position with y ≤ −1, x ≤ −1, y ≥ h, x ≥ w or NaN adds nothing), scaled by
// mask[t][oy][ox] when exactly three bottoms are given. Output channel o is
// act(bias[o] + Σ_c Σ_t weight[o][c][t] · sample), weights stored output
// channel, input channel, kernel row, kernel column.
//
//   bottoms: input (w, h, C), offsets (outw, outh, 2·maxk) or any shape
//   whose rows reach (outh − 1, outw − 1), optional mask (maxk channels,
//   the same rule); each of the two read at row oy, column ox with its own
//   width as row length; one top (outw, outh, out_channels), with
//
//   outw = (w + pad_left + pad_right − dilation_w·(kernel_w − 1) − 1) / stride_w + 1
//
//   (outh alike), the division truncating toward zero: a padded input up to
//   stride − 1 short of the kernel's extent has one output position.
//
// Parameters: 0 out_channels, 1 kernel_w, 11 kernel_h (kernel_w),
// 2 dilation_w (1), 12 dilation_h (dilation_w), 3 stride_w (1), 13 stride_h
// (stride_w), 4 pad_left, 15 pad_right (pad_left), 14 pad_top (pad_left),
// 16 pad_bottom (pad_top), 5 has_bias, 6 weight_count, 9 activation_type,
// 10 activation_params. Pads are plain amounts (negative ones included).
// Weights: weight_count tagged floats, then out_channels raw bias floats with
// has_bias.
//
// This generic class is the reference on plain blobs; the x86 classes
// (x86/deformable_conv2d_x86.h) keep its parameters and loading.
//
// Threads: after load_model the forwards only read the layer; any number may
// run at once. Ownership: the layer owns its weight, bias and parameter Mats.
// Errors (-1 with a log line): load_param for a stride below 1, a kernel
// of more elements than an int counts (twice, for the offsets), or
// activation_params shorter than the type reads; load_model for weights
// that are not single precision; forward for fewer than two bottoms, an
// input that is not 3-D, a padded input side that passes an int, and, for a
// kernel with elements, weight_count other than out_channels × input
// channels × maxk, offsets without 2·maxk channels or a mask without maxk
// channels (or either too small to reach every output position). -100 for
// an empty weight or bias load, an output smaller than one position (or of
// more positions than an int counts, or without channels), or a blob that
// cannot be made. A kernel_w or kernel_h below 1 means no kernel element:
// every output is the activation of its bias (or of 0). Dilations and padded
// sides below 1 are plain amounts.
//
// Departures from the documented layer (docs/nn-runtime.md):
// - Documented: load_param validates nothing. Ours: it refuses a stride
//   below 1 (left open there: the output size divides by it), a kernel too
//   large to count in an int and activation_params shorter than the type
//   reads. Why: a division by zero, wrapped channel counts, a read past the
//   parameters.
// - Documented: the shapes of the offsets, the mask and the weights are
//   taken on trust, the pads' sums made in 32 bits. Ours: forward refuses
//   those listed above (-1, logged) in every class. Why: each was read past
//   its storage, or a wrapped size computed other positions, with success.
//   Among them fewer than two bottoms and an input that is not 3-D fp32;
//   load_model refuses weights that are not single precision. Why: a
//   narrower blob or table read as floats runs past its end.
#ifndef NN_RUNTIME_LAYER_DEFORMABLE_CONV2D_H_
#define NN_RUNTIME_LAYER_DEFORMABLE_CONV2D_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class DeformableConv2D : public Layer {
 public:
  DeformableConv2D();
  ~DeformableConv2D() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  // kernel_w × kernel_h, or 0 when either is below 1 (no kernel element).
  int kernel_elements() const;
  // The output size for an input of w × h: 0; -1 (logged) when a padded
  // side passes an int; -100 when the output is below one position either
  // way, has more positions than an int counts, or out_channels is below 1.
  int output_size(int w, int h, int& outw, int& outh) const;
  // The checks every class makes before it reads the bottoms (see Errors):
  // 0, or -1 with a log line. `input_channels` counts scalars.
  int check_bottoms(const std::vector<Mat>& bottom_blobs,
                    int input_channels,
                    int outw,
                    int outh) const;

  int out_channels;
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
  int has_bias;
  int weight_count;
  int activation_type;

  Mat activation_params;
  Mat weight_data;
  Mat bias_data;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DEFORMABLE_CONV2D_H_
