/*
 * Runs a grouped convolution along the width of a 2-D blob whose rows are the channels. Loading
 * reads the geometry first and then, unless the weights arrive as inputs, the weight and bias
 * arrays whose sizes depend on it. Both forward overloads only gather weights, bias, kernel width
 * and output count, then hand them to one shared routine that checks, pads and convolves. Forwards
 * are const and keep their scratch in locals. Refusals logged here return -1, while empty results
 * and an output count that the groups do not divide return -100.
 */
#include "nn_runtime/layer/convolution_depthwise1d.h"

#include <algorithm>

#include "nn_runtime/layer/convolution1d.h"
#include "nn_runtime/layer/internal/checked_count.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

ConvolutionDepthWise1D::ConvolutionDepthWise1D()
    : out_channels(0),
      kernel_w(0),
      dilation_w(1),
      stride_w(1),
      pad_left(0),
      pad_right(0),
      pad_value(0.f),
      has_bias(0),
      weight_count(0),
      group(1),
      activation_type(0),
      weights_from_input(0) {
  // Single-blob mode holds until load_param finds that the weights come as inputs.
  single_blob_io = true;
  // An input row is read again for later positions and for other outputs of its group, so results
  // cannot overwrite it.
  supports_in_place = false;
}

ConvolutionDepthWise1D::~ConvolutionDepthWise1D() = default;

int ConvolutionDepthWise1D::load_param(const ParamDict& pd) {
  out_channels = pd.get_int(0, 0);
  kernel_w = pd.get_int(1, 0);
  dilation_w = pd.get_int(2, 1);
  stride_w = pd.get_int(3, 1);
  pad_left = pd.get_int(4, 0);
  // The left pad is also the fallback for the right one: pad_left 2 with parameter 15 absent pads
  // 2 on both sides.
  pad_right = pd.get_int(15, pad_left);
  pad_value = pd.get_float(18, 0.f);
  has_bias = pd.get_int(5, 0);
  weight_count = pd.get_int(6, 0);
  group = pd.get_int(7, 1);
  activation_type = pd.get_int(9, 0);
  activation_params = pd.get_array(10, Mat());
  weights_from_input = pd.get_int(19, 0);
  // With weights as bottoms the layer needs several inputs, so it must be run through the
  // blob-list forward.
  if (weights_from_input)
    single_blob_io = false;
  // This test must precede the modulo below, which would divide by zero for group 0. kernel_w is
  // exempt when the weights are inputs, because the kernel width is then taken from the weight
  // blob.
  if (group < 1 || dilation_w < 1 || stride_w < 1 || (!weights_from_input && kernel_w < 0)) {
    vexa_log(kLogError,
             "ConvolutionDepthWise1D %s: group %d, kernel_w %d, dilation_w %d, stride_w %d out of "
             "range",
             name.c_str(), group, kernel_w, dilation_w, stride_w);
    return -1;
  }
  if (out_channels % group != 0)
    return -100;
  if (conv_family::mixed_pads({pad_left, pad_right})) {
    vexa_log(kLogError, "ConvolutionDepthWise1D %s: pads %d and %d mix positive and negative",
             name.c_str(), pad_left, pad_right);
    return -1;
  }
  if (!conv_family::activation_params_ok("ConvolutionDepthWise1D", activation_type,
                                         activation_params))
    return -1;
  return 0;
}

// Relies on load_param having set the counts. With weights from inputs nothing is read from the
// model, and weight_data stays unused by the blob-list forward.
int ConvolutionDepthWise1D::load_model(ModelBin& mb) {
  if (weights_from_input)
    return 0;
  return conv_family::load_weights(mb, *this, weight_count, has_bias, out_channels, weight_data,
                                   bias_data);
}

// Convolves with weights laid out as output channel, then input within the group, then kernel
// position. The caller keeps the memory behind `weights` alive for the whole call. The top is
// created only after the checks and padding have passed, so an earlier failure leaves it
// untouched.
int ConvolutionDepthWise1D::run(const Mat& bottom_blob,
                                Mat& top_blob,
                                const float* weights,
                                long long weight_scalars,
                                const Mat& bias,
                                int kernel,
                                int outh,
                                const NetOptions& opt) const {
  if (bottom_blob.dims > 2 || bottom_blob.packing != 1) {
    vexa_log(kLogError, "ConvolutionDepthWise1D %s: the input must be a plain 2-D blob",
             name.c_str());
    return -1;
  }
  const int inh = bottom_blob.h;
  // No output channel (out_channels below 1): no top can be made.
  if (outh < 1)
    return -100;
  // A channel count that group does not divide would leave inputs unread
  // or outputs unwritten (on the blob-list path, where the weight blob
  // gives the output channels).
  if (inh % group != 0 || outh % group != 0 || outh < group) {
    vexa_log(kLogError, "ConvolutionDepthWise1D %s: %d inputs and %d outputs in %d groups",
             name.c_str(), inh, outh, group);
    return -1;
  }
  // With 4 inputs, 6 outputs and 2 groups, each group maps 2 input rows to 3 output rows; a kernel
  // of 3 then needs 6 x 2 x 3 = 36 weights.
  const int inh_g = inh / group;
  const int outh_g = outh / group;
  // Weights of another count than N·C_g·K were made for another input; a
  // kernel of no position reads none (every output is the activated bias),
  // so no count misses it.
  if ((kernel > 0 && weight_scalars != checked_count({outh, inh_g, kernel})) ||
      (!bias.empty() && conv_family::scalar_count(bias) < outh)) {
    vexa_log(kLogError, "ConvolutionDepthWise1D %s: weights or bias do not fit %d x %d x %d",
             name.c_str(), outh, inh_g, kernel);
    return -1;
  }
  Mat padded;
  if (int code = conv_family::pad_1d(*this, bottom_blob, padded, kernel, dilation_w, stride_w,
                                     pad_left, pad_right, pad_value, opt))
    return code;
  // The width comes from the padded blob, since padding changes how many windows fit; with no
  // window the call ends before the top is allocated.
  const int outw = conv_family::conv_output_width(padded.w, kernel, dilation_w, stride_w);
  if (outw < 1)
    return -100;
  top_blob.create(outw, outh, padded.elemsize, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  const float* in = static_cast<const float*>(padded.data);
  const float* bias_values = bias.empty() ? nullptr : static_cast<const float*>(bias.data);
  float* out = static_cast<float*>(top_blob.data);
  // Row offsets below must use the padded width, not that of the original input.
  const int inw = padded.w;
  // One path serves the depthwise case too: there C_g is 1 and the weights
  // of channel c start at c·K.
  for (int g = 0; g < group; g++) {
    for (int p = 0; p < outh_g; p++) {
      const int o = g * outh_g + p;
      // Widening `o` first keeps the product out of int range limits. With 2 groups, 2 inputs and
      // 3 outputs per group and a kernel of 3, g = 1 and p = 0 give o = 3, whose weights start at
      // 3 x 2 x 3 = 18.
      const float* kernel_row = weights + static_cast<size_t>(o) * inh_g * kernel;
      for (int j = 0; j < outw; j++) {
        float sum = bias_values ? bias_values[o] : 0.f;
        for (int m = 0; m < inh_g; m++) {
          // Selects the group's own input row, moved to the window start. In the same example g =
          // 1 reads rows 2 and 3; with stride 2 and dilation 2, output j = 3 reads its k = 2
          // sample at column 6 + 4 = 10.
          const float* row = in + static_cast<size_t>(g * inh_g + m) * inw + j * stride_w;
          const float* k_weights = kernel_row + m * kernel;
          for (int k = 0; k < kernel; k++)
            sum += k_weights[k] * row[k * dilation_w];
        }
        // The activation is applied once, after the bias and the products of every input row in
        // the group are summed.
        out[static_cast<size_t>(o) * outw + j] =
            apply_activation_scalar(sum, activation_type, activation_params);
      }
    }
  }
  return 0;
}

int ConvolutionDepthWise1D::forward(const Mat& bottom_blob,
                                    Mat& top_blob,
                                    const NetOptions& opt) const {
  if (weight_data.empty()) {
    vexa_log(kLogError, "ConvolutionDepthWise1D %s: no weights loaded", name.c_str());
    return -1;
  }
  // The smaller of the declared and the loaded count is passed, so a blob shorter than
  // weight_count fails the size check in run instead of being read past its end.
  return run(bottom_blob, top_blob, static_cast<const float*>(weight_data.data),
             std::min<long long>(weight_count, conv_family::scalar_count(weight_data)), bias_data,
             kernel_w, out_channels, opt);
}

// Takes the input, weights and optional bias from bottoms 0, 1 and 2. Kernel width and output
// count come from the weight blob, replacing kernel_w and out_channels, while group, stride,
// dilation, pads and activation remain those of load_param.
int ConvolutionDepthWise1D::forward(const std::vector<Mat>& bottom_blobs,
                                    std::vector<Mat>& top_blobs,
                                    const NetOptions& opt) const {
  if (bottom_blobs.size() < (has_bias ? 3u : 2u) || top_blobs.empty()) {
    vexa_log(kLogError, "ConvolutionDepthWise1D %s: the weight or bias blob is missing",
             name.c_str());
    return -1;
  }
  const Mat& weight_blob = bottom_blobs[1];
  const int kernel = weight_blob.w;
  // A packed weight blob holds several output channels per c: c = 4 at packing 4 means 16 outputs.
  const int outh = weight_blob.c * weight_blob.packing;
  // Kept in a local because run receives only a raw pointer into it.
  Mat weights = conv_family::flatten_scalars(weight_blob, opt);
  if (weights.empty())
    return -100;
  Mat bias;
  if (has_bias) {
    bias = conv_family::flatten_scalars(bottom_blobs[2], opt);
    if (bias.empty())
      return -100;
  }
  return run(bottom_blobs[0], top_blobs[0], static_cast<const float*>(weights.data),
             conv_family::scalar_count(weights), bias, kernel, outh, opt);
}

}  // namespace vexa
}  // namespace mirava
