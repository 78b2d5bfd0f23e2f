// Convolution1D: convolution along the position axis of a 2-D blob (w runs
// along the sequence, h counts channels). Output row p, position j is
//
//   act(bias[p] + Σ_q Σ_k weight[p][q][k] · padded[q][j·stride_w + k·dilation_w])
//
// with the weights stored output channel by output channel, then input
// channel, then kernel position. Padding: explicit pad_left / pad_right
// filled with pad_value, or -233 / -234 on both sides for the automatic
// total dilation_w·(kernel_w − 1) − ((w − 1) mod stride_w), its odd position
// after (-233) or before (-234).
//
//   bottoms: the data; with weights_from_input also the weight blob (w
//   kernel positions, h input channels, c output channels) and, with
//   has_bias, the bias blob. One top of out_channels rows.
//
// Parameters: 0 out_channels, 1 kernel_w, 2 dilation_w, 3 stride_w,
// 4 pad_left, 15 pad_right (default pad_left), 18 pad_value, 5 has_bias,
// 6 weight_count, 9 activation_type, 10 activation_params, 19
// weights_from_input. Weights: weight_count tagged floats, then out_channels
// raw bias floats with has_bias.
//
// This generic class is the reference on plain blobs; the x86 classes
// (x86/convolution1d_x86.h) keep its parameters, loading and padding.
//
// Departures from the documented behaviour, on purpose (all of them are
// listed in docs/nn-runtime.md, "Deliberate departures"):
// - load_param was described as always returning 0. Here activation_params
//   shorter than the activation reads are refused (-1, logged). Why: the
//   activation would read past the array.
// - Weights and widths were described as taken as they come. Here weights
//   that are not single precision are refused at load_model, and a padded
//   width past an int and an input of more than 2 dims or of a packing
//   other than 1 at forward (-1, logged); pad_bottom_blob returns that code
//   (its output still empty on failure). Why: a 2-byte or 1-byte table
//   read as floats runs past its end, and a wrapped width reads outside
//   the row.
// - Output width: described as (W − E − 1) / stride_w + 1 with truncating
//   division, which gives 1 when the padded width W falls short of the
//   dilated kernel E by less than a stride. Here no window fits and the
//   forward returns -100. Why: that one window reads past the padded row.
//
// Threads: after load_model the forwards only read the layer; any number may
// run at once. Ownership: the layer owns its weight, bias and parameter Mats.
// Errors (-1 with a log line): load_param for dilation_w or stride_w below
// 1, kernel_w or out_channels below 1 (with weights from the model), a
// positive pad beside a negative one, or
// activation_params shorter than the type reads; load_model for weights that
// are not single precision; forward for weights (weight_count or the weight
// blob) that do not hold out_channels × input channels × kernel_w values, a
// bias blob that is missing or shorter than out_channels, an input of more
// than two dimensions, or a width that passes an int with its pads
// (described as used unchecked; refused here rather than wrapped into a
// small or negative one). -100 for an empty weight or bias load, an input
// shorter than the dilated kernel, or a blob that cannot be made.
#ifndef NN_RUNTIME_LAYER_CONVOLUTION1D_H_
#define NN_RUNTIME_LAYER_CONVOLUTION1D_H_

#include <initializer_list>
#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class Convolution1D : public Layer {
 public:
  Convolution1D();
  ~Convolution1D() override;

  int load_param(const ParamDict& pd) override;
  int load_model(ModelBin& mb) override;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;

  // The blob-list forward: weight and bias from bottoms 1 and 2.
  int forward_weights_from_input(const std::vector<Mat>& bottom_blobs,
                                 std::vector<Mat>& top_blobs,
                                 const NetOptions& opt) const;

  // `padded` shares `bottom_blob` when nothing is added; otherwise a copy
  // from the options' temp_alloc. 0, or with `padded` empty: -1 (logged)
  // when the padded width would pass an int, -100 when the copy failed.
  int pad_bottom_blob(const Mat& bottom_blob, Mat& padded, int kernel, const NetOptions& opt) const;
  int pad_bottom_blob_own_kernel(const Mat& bottom_blob, Mat& padded, const NetOptions& opt) const;

  // The output width for a padded width, or 0 when the dilated kernel does
  // not fit (the kernel must then not run).
  int output_width(int padded_w, int kernel) const;

  // Fills the created 2-D `top` from `padded` (packing 1); `weights` holds
  // top.h × padded.h × kernel floats, `bias` top.h floats or nothing.
  static void conv1d_direct(const Mat& padded,
                            Mat& top,
                            const float* weights,
                            const Mat& bias,
                            int kernel,
                            int stride,
                            int dilation,
                            int activation_type,
                            const Mat& activation_params);

  int out_channels;
  int kernel_w;
  int dilation_w;
  int stride_w;
  int pad_left;
  int pad_right;
  float pad_value;
  int has_bias;
  int weight_count;
  int activation_type;
  Mat activation_params;
  int weights_from_input;

  Mat weight_data;
  Mat bias_data;
};

// Helpers the 1-D and 3-D convolution family shares.
namespace conv_family {

// The floats activation_type reads from its parameters (0 for types
// without any).
int activation_param_count(int activation_type);
// False (with a log line naming `layer`) when `params` holds fewer floats
// than `activation_type` reads.
bool activation_params_ok(const char* layer, int activation_type, const Mat& params);
// Scalars of a blob, packing included (0 for an empty one).
long long scalar_count(const Mat& m);
// flatten_mat, then the result reinterpreted at packing 1; empty on failure.
Mat flatten_scalars(const Mat& blob, const NetOptions& opt);
// The padding of the 1-D convolutions along w: explicit pads filled with
// `value`, or -233 / -234 on both sides for the automatic total
// dilation·(kernel − 1) − ((w − 1) mod stride). `padded` shares the input
// when nothing is added, else is a copy from the options' temp_alloc. 0, or
// with `padded` empty: -1 (logged, naming `layer`) when the padded width
// would pass an int, -100 when the copy failed.
int pad_1d(const Layer& layer,
           const Mat& bottom_blob,
           Mat& padded,
           int kernel,
           int dilation,
           int stride,
           int pad_left,
           int pad_right,
           float value,
           const NetOptions& opt);
// Reads a layer's fp32 weights (weight_count of them) and, when has_bias,
// out_channels biases: -100 when a table cannot be read, -1 with a log line
// naming `layer` when the weights are stored other than as single precision.
int load_weights(ModelBin& mb,
                 const Layer& layer,
                 int weight_count,
                 bool has_bias,
                 int out_channels,
                 Mat& weight_data,
                 Mat& bias_data);
// True when explicit pads (one of them positive) come with a negative one,
// which the border layer cannot add: such a layer is refused at load.
bool mixed_pads(std::initializer_list<int> pads);
// (padded_w − dilation·(kernel − 1) − 1) / stride + 1, or 0 when the dilated
// kernel does not fit in padded_w.
int conv_output_width(int padded_w, int kernel, int dilation, int stride);

}  // namespace conv_family

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_CONVOLUTION1D_H_
