// Deconvolution1D: the transposed 1-D convolution on 2-D blobs (w positions,
// h channels). Every input value is scattered through the kernel onto the
// full-size result of width
//
//   W_full = (w − 1)·stride_w + dilation_w·(kernel_w − 1) + 1 + output_pad_right
//
// which starts at the bias, takes the activation, and is then cut: pad_left
// and pad_right columns off its ends when either is positive, else to
// output_w columns (the odd column off the end with -233, off the start with
// -234), else not at all. A kernel of no position reads no input: every
// column holds the activated bias. Weights are ordered output channel,
// input channel, kernel position. DeconvolutionDepthWise1D
// (deconvolution_depthwise1d.h) is the grouped form and shares everything
// here.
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
// multiply-add), so the bits do not depend on the instruction-set cap. The
// full-size result is made in the top (from blob_alloc) when no cut
// applies, else in scratch (temp_alloc) and then cut into the top.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - The scatter adds each input position's products into the full-size
//   rows. Here, for a step and dilation of at least 1, it is gathered by
//   stride phases (output x = r + stride_w·u takes the input positions u −
//   e_k of the kernel positions k with k·dilation_w ≡ r mod stride_w), in
//   tiles of positions and runs of input channels: with one group on a
//   processor with FMA or AVX-512 (after the cap) as vector code
//   (x86/deconvolution1d_x86.h), elsewhere as the loop of
//   deconvolution1d.cc. Every output still adds its input positions in
//   ascending order and each one's channels in order: the same bits. Why:
//   one write per output instead of one per product. A step or dilation of
//   0 (several positions on one column) runs the scatter as it is.
// - A negative kernel_w, dilation_w, stride_w or output_pad_right:
//   documented, taken by the formulas. Here load_param refuses them (-1,
//   logged). Why: a negative step, dilation or output pad scatters before
//   or past the full-size row, and a negative kernel's dilated extent
//   passes an int for large values.
// - Too few activation parameters for activation_type: documented, read
//   as they are. Here load_param refuses them (-1, logged). Why: the
//   activation would read past the array.
// - A negative pad beside a positive one: documented, both handed to
//   copy_cut_border as they are. Here the forward refuses the negative
//   margin (-1, logged), as it refuses those of an output_w above W_full.
//   Why: the cut clamps its window to the result, so the top would keep
//   columns the margin does not take off, with success.
// - A W_full past an int: documented, 32-bit arithmetic. Here the forward
//   refuses it (-1, logged). Why: the wrapped width is a small or negative
//   row that the scatter writes past.
// - Blob and weight types: documented, the input and the weights are read
//   as floats whatever their type. Here forward refuses an input that is
//   not a plain 2-D fp32 blob and load_model weights that are not single
//   precision (-1, logged). Why: a narrower blob or table read as floats
//   runs past its end.
//
// Threads: after load_model forward only reads the layer; any number may run
// at once. Ownership: the layer owns its weight, bias and parameter Mats.
// Errors (-1 with a log line): load_param as above; load_model for weights
// that are not single precision; forward for weights or a weight blob that
// do not hold N·C·K values (K ≥ 1), a missing or short bias, a negative
// margin, or a W_full (with output_pad_right) beyond an int. -100 for an
// empty load, no output channel, a W_full below 1, margins past the
// full-size result's width (copy_cut_border refuses them with its log
// line), a cut of every column, an output_w whose pads are neither
// positive nor -233 / -234 (not logged), or a blob that cannot be made.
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
  // (logged) for a negative margin, or -100 for an empty output (margins
  // past the result's width, a requested width without a rule that places
  // it).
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
  // Whether a cut applies (a positive pad or a requested width): the
  // full-size result is then scratch.
  bool cuts() const;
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
  // The scatter into the full-size result `full` (outh_g·group rows, bias
  // first): as documented for a step or dilation of 0, else gathered by
  // stride phases. 0, or -100 when the scratch cannot be allocated.
  int scatter_rows(const float* source,
                   int inw,
                   int inh_g,
                   const float* weights,
                   const float* bias_values,
                   int outh_g,
                   int kernel,
                   int group,
                   Mat& full,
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
