#include "nn_runtime/opencl/convolution_opencl.h"

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_conv_layer_acc.h"
#include "nn_runtime/opencl/layer_param_translation.h"
#include "nn_runtime/opencl/opencl_shape_inference.h"

namespace mirava {
namespace vexa {

std::shared_ptr<dvx::LayerAcc> Convolution_opencl::create_acc() {
  return dvx::CreateOpenCLConvLayerAcc();
}

dvx::LayerParam* Convolution_opencl::build_layer_param(const std::vector<Mat>& input_shapes) {
  if (dynamic_weight != 0) {
    vexa_log(kLogError, "Convolution_opencl: dynamic weight is not supported");
    return nullptr;
  }
  const bool padded = pad_left != 0 || pad_right != 0 || pad_top != 0 || pad_bottom != 0;
  if (padded && pad_value != 0.f) {
    vexa_log(kLogError, "Convolution_opencl: pad value %g is not supported", pad_value);
    return nullptr;
  }
  const int weight_c =
      infer_conv_input_channels(weight_count, output_channels, kernel_w, kernel_h, 1);
  if (weight_c <= 0) {
    vexa_log(kLogError, "Convolution_opencl: invalid params wsize=%d num=%d k=%dx%d", weight_count,
             output_channels, kernel_w, kernel_h);
    return nullptr;
  }
  if (!conv_input_and_bias_fit("Convolution_opencl", input_shapes, weight_c, has_bias, bias_data,
                               output_channels) ||
      !fill_conv_param(*this, weight_c, 1, input_shapes, &conv_param))
    return nullptr;
  conv_param.reserved = 0;
  conv_param.name = name;
  conv_param.type = type;
  return &conv_param;
}

std::unique_ptr<dvx::LayerResource> Convolution_opencl::create_layer_resource() {
  const int weight_c =
      infer_conv_input_channels(weight_count, output_channels, kernel_w, kernel_h, 1);
  if (weight_c <= 0 || (has_bias == 1 && !mat_total_equals(bias_data, output_channels)))
    return nullptr;
  auto resource = std::make_unique<dvx::ConvolutionResource>();
  resource->weights =
      weight_to_raw_buffer(weight_data, {output_channels, weight_c, kernel_h, kernel_w});
  if (has_bias != 0 && !bias_data.empty())
    resource->bias = mat_to_raw_buffer(bias_data, output_channels);
  return resource;
}

int Convolution_opencl::shape_infer(const DimsList& input_dims,
                                    DimsList* output_dims,
                                    dvx::LayerParam* param) {
  return shape_infer_conv(input_dims, output_dims, param);
}

}  // namespace vexa
}  // namespace mirava
