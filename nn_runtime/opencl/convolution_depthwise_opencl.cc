/*
 * Runs grouped convolution on the device, through a depthwise accelerator when the groups and
 * weight count allow it and through the common one otherwise. The input channel count is not
 * stored but derived from the weight count by weight_channels, and both build_layer_param and
 * create_layer_resource rely on it, so the parameter record and the weight shape agree. Settings
 * the device cannot honour are refused while the parameters are built.
 */
#include "nn_runtime/opencl/convolution_depthwise_opencl.h"

#include <cstdint>

#include "gpu_runtime/opencl_conv_common_layer_acc.h"
#include "gpu_runtime/opencl_conv_depthwise_layer_acc.h"
#include "nn_runtime/opencl/layer_param_translation.h"
#include "nn_runtime/opencl/opencl_shape_inference.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// The SAME modes are codes held in pad_left rather than sizes, so they are tested by name beside
// the explicit amounts.
bool AnyPadding(int left, int right, int top, int bottom) {
  return left == kPadSameUpper || left == kPadSameLower || left > 0 || right > 0 || top > 0 ||
         bottom > 0;
}

}  // namespace

int ConvolutionDepthWise_opencl::weight_channels() const {
  return infer_conv_input_channels(weight_count, output_channels, kernel_w, kernel_h, group);
}

bool ConvolutionDepthWise_opencl::bias_fits() const {
  return has_bias != 1 || mat_total_equals(bias_data, output_channels);
}

std::shared_ptr<dvx::LayerAcc> ConvolutionDepthWise_opencl::create_acc() {
  // Equal group and output counts do not suffice. With 64 of each and a 3x3 kernel, 576 weights
  // mean one input channel per group, while 1152 mean two and go to the common accelerator. The
  // product is taken in 64 bits so that large sizes cannot overflow int.
  const bool depthwise = group > 0 && output_channels > 0 && kernel_w > 0 && kernel_h > 0 &&
                         group == output_channels &&
                         static_cast<int64_t>(weight_count) ==
                             static_cast<int64_t>(output_channels) * kernel_w * kernel_h;
  if (depthwise)
    return dvx::CreateOpenCLConvDepthwiseLayerAcc();
  return dvx::CreateOpenCLConvCommonLayerAcc();
}

dvx::LayerParam* ConvolutionDepthWise_opencl::build_layer_param(
    const std::vector<Mat>& input_shapes) {
  if (weights_from_input) {
    vexa_log(kLogError, "ConvolutionDepthWise_opencl: dynamic weight is not supported");
    return nullptr;
  }
  const int weight_c = weight_channels();
  if (weight_c <= 0) {
    vexa_log(kLogError, "ConvolutionDepthWise_opencl: invalid params wsize=%d num=%d g=%d k=%dx%d",
             weight_count, output_channels, group, kernel_w, kernel_h);
    return nullptr;
  }
  if (!conv_input_and_bias_fit("ConvolutionDepthWise_opencl", input_shapes, weight_c, has_bias,
                               bias_data, output_channels))
    return nullptr;
  // A non-zero pad_value matters only where something is padded, so a layer without padding is
  // accepted whatever its value.
  if (pad_value != 0.f && AnyPadding(pad_left, pad_right, pad_top, pad_bottom)) {
    vexa_log(kLogError,
             "ConvolutionDepthWise_opencl: pad_value=%g is not supported, the device pads "
             "with zeros",
             static_cast<double>(pad_value));
    return nullptr;
  }
  if (!fill_conv_param(*this, weight_c, group, input_shapes, &conv_param))
    return nullptr;
  conv_param.type = type;
  conv_param.name = name;
  return &conv_param;
}

std::unique_ptr<dvx::LayerResource> ConvolutionDepthWise_opencl::create_layer_resource() {
  const int weight_c = weight_channels();
  // The group test must stay ahead of the division by group below.
  if (weight_c <= 0 || !bias_fits() || group <= 0)
    return nullptr;
  auto resource = std::make_unique<dvx::ConvolutionResource>();
  // The second extent is input channels per group: 32 outputs, 32 input channels, 32 groups and a
  // 3x3 kernel give {32, 1, 3, 3}, or 288 values. Height comes before width here.
  resource->weights =
      weight_to_raw_buffer(weight_data, {output_channels, weight_c / group, kernel_h, kernel_w});
  if (has_bias && !bias_data.empty())
    resource->bias = mat_to_raw_buffer(bias_data, output_channels);
  return resource;
}

int ConvolutionDepthWise_opencl::shape_infer(const DimsList& input_dims,
                                             DimsList* output_dims,
                                             dvx::LayerParam* param) {
  return shape_infer_conv(input_dims, output_dims, param);
}

}  // namespace vexa
}  // namespace mirava
