// ConvolutionDepthWise1D: the grouped 1-D convolution. Input and output
// channels are split into `group` equal groups; output channel o of group g
// (N_g = N / group outputs, C_g = C / group inputs per group) is
//
//   act(bias[o] + Σ_m Σ_k weight[(o·C_g + m)·K + k] · padded[g·C_g + m][j·stride_w + k·dilation_w])
//
// With group = C = N each channel has its own kernel (the depthwise case,
// weights c·K + k). Padding and output width follow Convolution1D.
//
//   bottoms: the data (2-D, w positions, h channels); with
//   weights_from_input also the weight blob (w K, h C_g, c N) and, with
//   has_bias, the bias blob. One top of N rows.
//
// Parameters: 0 out_channels, 1 kernel_w, 2 dilation_w, 3 stride_w,
// 4 pad_left, 15 pad_right, 18 pad_value, 5 has_bias, 6 weight_count,
// 7 group, 9 activation_type, 10 activation_params, 19 weights_from_input.
// One class for every registry (the SSE2 one falls back on it).
//
// Threads: after load_model forward only reads the layer; any number may run
// at once. Ownership: the layer owns its weight, bias and parameter Mats.
// A kernel of 0 positions reads no input: every output is the activated
// bias (with the output width of the formula, (W + dilation_w − 1) /
// stride_w + 1).
//
// Errors: load_param -100 when out_channels is not a multiple of group, -1
// (with a log line) for group, dilation_w or stride_w below 1, a negative
// kernel_w with weights from the model, a positive pad beside a negative
// one, or too few activation parameters; load_model -100 for an empty
// load, -1 for weights that are not single precision; forward -1 (logged)
// for input channels that are not a multiple of group, weights that do not
// hold N·C_g·K values (K ≥ 1), a missing or short bias, a weight blob whose output channels
// group does not divide, a width that passes an int with its pads (as
// Convolution1D); -100 for no output channel, an input shorter than the
// dilated kernel or a blob that cannot be made.
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - Input channels that `group` does not divide: documented, C_g = C /
//   group and the last C mod group channels are never read. Here forward
//   refuses such an input (-1, logged). Why: the input does not fit the
//   model's groups (5 channels in 2 groups), and a result that ignored a
//   channel of it was handed on as success.
// - Output channels of a weight blob that `group` does not divide (fewer
//   than `group` included): documented, N_g = N / group and the grouped
//   path writes N_g channels per group, none when N < group, and returns 0.
//   Here forward refuses such a blob (-1, logged). Why: the last N mod group
//   output channels, or all of them, would be handed on unwritten.
// - A negative kernel_w: documented, taken by the 32-bit formulas (no
//   kernel position, a wider output of activated biases). Here load_param
//   refuses it (-1, logged). Why: dilation_w × (kernel_w − 1) passes an
//   int for large values, and the width computed from it is then
//   undefined.
// - Too few activation parameters for activation_type: documented, read
//   as they are. Here load_param refuses them (-1, logged). Why: the
//   activation would read past the array.
// - Blob and weight types: documented, the input and the weights are read
//   as floats whatever their type. Here forward refuses an input of more
//   than 2 dims or of a packing other than 1, and load_model weights that
//   are not single precision (-1, logged). Why: a narrower table read as
//   floats runs past its end, and a packed or deeper blob is not the rows
//   the kernels walk.
#ifndef NN_RUNTIME_LAYER_CONVOLUTION_DEPTHWISE1D_H_
#define NN_RUNTIME_LAYER_CONVOLUTION_DEPTHWISE1D_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class ConvolutionDepthWise1D : public Layer {
 public:
  ConvolutionDepthWise1D();
  ~ConvolutionDepthWise1D() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  int out_channels;
  int kernel_w;
  int dilation_w;
  int stride_w;
  int pad_left;
  int pad_right;
  float pad_value;
  int has_bias;
  int weight_count;
  int group;
  int activation_type;
  Mat activation_params;
  int weights_from_input;

  Mat weight_data;
  Mat bias_data;

 private:
  // Checks, pads and runs the grouped kernel with `weight_scalars` weights
  // for `outh` output channels of kernel width `kernel`.
  int run(const Mat& bottom_blob,
          Mat& top_blob,
          const float* weights,
          long long weight_scalars,
          const Mat& bias,
          int kernel,
          int outh,
          const NetOptions& opt) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CONVOLUTION_DEPTHWISE1D_H_
