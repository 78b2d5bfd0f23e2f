// Deconvolution1D: the transposed 1-D convolution on 2-D blobs (w positions,
// h channels). Every input value is scattered through the kernel onto the
// full-size result of width
//
//   W_full = (w − 1)·stride_w + dilation_w·(kernel_w − 1) + 1 + output_pad_right
//
// which starts at the bias, takes the activation, and is then cut: pad_left
// and pad_right columns off its ends when either is positive, else to
// output_w columns (the odd column off the end with -233, off the start with
// -234), else not at all. Weights are ordered output channel, input channel,
// kernel position. DeconvolutionDepthWise1D (deconvolution_depthwise1d.h)
// is the grouped form and shares everything here.
//
//   bottoms: the data; with weights_from_input also the weight blob (w K,
//   h output channels per group, c input channels; input channel outermost)
//   and, with has_bias, the bias blob. One top.
//
// Parameters: 0 out_channels, 1 kernel_w, 2 dilation_w, 3 stride_w,
// 4 pad_left, 15 pad_right (default pad_left), 18 output_pad_right,
// 20 output_w, 5 has_bias, 6 weight_count, 9 activation_type,
// 10 activation_params, 28 weights_from_input. One class for every registry
// (the SSE2 one falls back on it), and one result on every processor: each
// output value is the scatter's own sum in the scatter's order (the bias,
// then the input positions that reach it in ascending order, each one's
// input channels in order, every product rounded and then added, no fused
// multiply-add), so the bits do not depend on the instruction-set cap. With
// one group on a processor with FMA or AVX-512 (after the cap) that sum
// runs as vector code (x86/deconvolution1d_x86.h), elsewhere as the
// stride-phase loop of deconvolution1d.cc.
//
// Departure: the description builds the full-size result in a temp_alloc
// Mat and then cuts it into the output. The vector code computes only the
// columns the cut keeps, straight into the output (from blob_alloc): the
// activation takes one value at a time, so the values are the same bits;
// the copy and the cut-off columns' work are saved.
//
// Threads: after load_model forward only reads the layer; any number may run
// at once. Ownership: the layer owns its weight, bias and parameter Mats.
// Errors (-1 with a log line): load_param for kernel_w or out_channels
// below 1 (with weights from the model), dilation_w or stride_w below 1, a
// negative output_pad_right, or too few activation parameters; load_model
// for weights that are not single precision; forward for weights or a weight
// blob that do not hold N·C·K values, a missing or short bias, a negative
// cut, an output_w above W_full, an output_w whose pads are neither
// positive nor -233 / -234, or a W_full (with output_pad_right) beyond an
// int. -100 for an empty load, a cut that leaves no
// column, or a blob that cannot be made.
#ifndef NN_RUNTIME_LAYER_DECONVOLUTION1D_H_
#define NN_RUNTIME_LAYER_DECONVOLUTION1D_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Deconvolution1D : public Layer {
 public:
  Deconvolution1D();
  ~Deconvolution1D() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // The cut from the full-size result into `top_blob` (rules above): 0, -1
  // for margins the result cannot give, -100 for an empty output.
  int cut_top_blob_padding(const Mat& full, Mat& top_blob, const NetOptions& opt) const;

  int out_channels;
  int kernel_w;
  int dilation_w;
  int stride_w;
  int pad_left;
  int pad_right;
  int output_pad_right;
  int output_w;
  int has_bias;
  int weight_count;
  int activation_type;
  Mat activation_params;
  int weights_from_input;

  Mat weight_data;
  Mat bias_data;

 protected:
  // The columns the cut takes off the start and the end of a full-size
  // result of full_w columns (rules above; none when no cut applies): 0, -1
  // for margins the result cannot give, -100 when nothing would remain.
  int cut_margins(int full_w, int& left, int& right) const;
  // Reads the parameters both forms share; `layer` names the type in logs.
  int load_common_param(const ParamDict& pd, const char* layer);
  // The forward with `group` groups (1 here): checks, scatter, activation
  // and cut. `weights` in weight_data's order.
  int deconvolve(const Mat& bottom_blob,
                 Mat& top_blob,
                 const float* weights,
                 long long weight_scalars,
                 const Mat& bias,
                 int kernel,
                 int outh,
                 int group,
                 const NetOptions& opt) const;
  // The fused activation over the full-size result's outh × full_w values.
  void apply_activation_rows(Mat& full, int outh, int full_w) const;
  // The blob-list forward with `group` groups: the weight blob's h is the
  // output channels per group.
  int forward_from_input(const std::vector<Mat>& bottom_blobs,
                         std::vector<Mat>& top_blobs,
                         int group,
                         const NetOptions& opt) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DECONVOLUTION1D_H_
