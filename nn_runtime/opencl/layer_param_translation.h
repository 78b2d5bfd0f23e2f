// Conversions that the OpenCL layer classes share when they describe
// themselves to their dvx accelerators: the input channels of a convolution
// from its weight size, the bias-size test, convolution padding and fused
// activation in dvx terms, vexa shapes to and from dvx dims {n, c, h, w},
// and weights, biases and slopes copied into dvx::RawBuffers.
//
//   dvx::ConvLayerParam param;  // kernels, strides, dilations already set
//   if (!translate_conv_pads(pad_left, pad_right, pad_top, pad_bottom, shapes, &param)) ...
//   dvx::RawBuffer w = weight_to_raw_buffer(weight_data, {outputs, inputs, kh, kw});
//
// Threads: pure functions over the caller's data.
// Errors: false, 0 or an empty result. translate_conv_pads and
// activation_to_dvx log their reasons at error level; the others log
// nothing. Nothing is written into the record on a failure path, except the
// alpha that activation_to_dvx clears first.
//
// Departures from the described behaviour:
// - the buffer functions copy as many elements as their dims (or n) ask
//   for, and callers were trusted to ask for no more than the Mat holds.
//   They check it: weight dims whose product, or an n, exceeding the Mat's
//   element count give an empty buffer, which every caller already refuses,
//   instead of a copy from past the Mat's storage;
// - activation_to_dvx counts an activation_params Mat without storage as
//   holding no values (a leaky or clip activation then fails with its
//   "without ... param(s)" message), where its w was read as the count and
//   the values through its null data.
#ifndef NN_RUNTIME_OPENCL_LAYER_PARAM_TRANSLATION_H_
#define NN_RUNTIME_OPENCL_LAYER_PARAM_TRANSLATION_H_

#include <vector>

#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/raw_buffer.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

// vexa pad_left sentinels: SAME with the odd pixel after, and before.
constexpr int kPadSameUpper = -233;
constexpr int kPadSameLower = -234;

// dvx fused-activation codes (the convolution kernels' enumeration).
enum DvxActivationType : int {
  ActivationType_None = 0,
  ActivationType_ReLU = 0x1,
  ActivationType_ReLU6 = 0x2,
  ActivationType_LeakyReLU = 0x10,
  ActivationType_Sigmoid = 0x11,
  ActivationType_SIGMOID_MUL = 0x100,
};

// group * (weights per output / kernel area), or 0 when any input is not
// positive or the sizes do not divide.
int infer_conv_input_channels(int weight_data_size,
                              int num_output,
                              int kernel_w,
                              int kernel_h,
                              int group);

// True when `m` has data and its total is non-zero and equals n.
bool mat_total_equals(const Mat& m, int n);

// pad_type and pads of `param` from the vexa pads; SAME_LOWER needs the
// first input shape and param's kernels, strides and dilations.
bool translate_conv_pads(int pad_left,
                         int pad_right,
                         int pad_top,
                         int pad_bottom,
                         const std::vector<Mat>& input_shapes,
                         dvx::ConvLayerParam* param);

// The SAME pads with the odd pixel after, from the first input's extents;
// false when they cannot be derived (the record is left as it is).
bool same_upper_pads(const std::vector<Mat>& input_shapes, dvx::ConvLayerParam* param);

// False, logged under `who`, when a known 3-D first input has other
// channels than the weights imply or a bias term does not hold one value
// per output.
bool conv_input_and_bias_fit(const char* who,
                             const std::vector<Mat>& input_shapes,
                             int weight_c,
                             int has_bias,
                             const Mat& bias_data,
                             int num_output);

// The dvx code and slope of a vexa activation (0 none, 1 ReLU, 2 leaky
// ReLU, 3 clip 0..6 only, 4 sigmoid).
bool activation_to_dvx(int activation_type,
                       const Mat& activation_params,
                       int* dvx_activation_type,
                       float* alpha);

// The geometry of a convolution layer (Convolution or ConvolutionDepthWise
// fields) into its record: channels, group, bias flag, kernels, strides,
// dilations, pads and the fused activation. A SAME pad with the odd pixel
// after gets its pads from a known input here too: the accelerator reads
// the pads of this record, not those the shape rule writes into an earlier
// fill of it. False (logged) when the pads or the activation cannot be
// expressed.
template <typename ConvLayer>
bool fill_conv_param(const ConvLayer& layer,
                     int input_channels,
                     int group,
                     const std::vector<Mat>& input_shapes,
                     dvx::ConvLayerParam* param) {
  param->input_channel = input_channels;
  param->output_channel = layer.output_channels;
  param->group = group;
  param->bias = layer.has_bias;
  param->kernels = {layer.kernel_w, layer.kernel_h};
  param->strides = {layer.stride_w, layer.stride_h};
  param->dilations = {layer.dilation_w, layer.dilation_h};
  if (!translate_conv_pads(layer.pad_left, layer.pad_right, layer.pad_top, layer.pad_bottom,
                           input_shapes, param))
    return false;
  if (param->pad_type == 0)
    same_upper_pads(input_shapes, param);
  return activation_to_dvx(layer.activation_type, layer.activation_args, &param->activation_type,
                           &param->activation_alpha);
}

// {1, c, h, w}, {1, 1, h, w} or {1, 1, 1, w} for dims 3, 2, 1; zeros else.
std::vector<int> mat_shape_to_dvx_dims(const Mat& m);

// A new float Mat (1-D, 2-D or 3-D by which extents exceed 1) of the dims'
// {c, h, w}; n is dropped. Empty for no dims or more than four.
Mat dvx_dims_to_mat(const std::vector<int>& dims);

// The product of `dims` floats from the weights, channel planes unpadded.
dvx::RawBuffer weight_to_raw_buffer(const Mat& weights, const std::vector<int>& dims);

// The first n floats of `m`, dims {n}.
dvx::RawBuffer mat_to_raw_buffer(const Mat& m, int n);

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_LAYER_PARAM_TRANSLATION_H_
