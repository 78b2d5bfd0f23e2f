#include "nn_runtime/opencl/prelu_opencl.h"

#include <cstring>

#include "gpu_runtime/opencl_prelu_layer_acc.h"
#include "gpu_runtime/opencl_unary_layer_acc.h"
#include "nn_runtime/opencl/layer_param_translation.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

namespace {

// The positions along the axis the CPU class takes its slopes from, and
// whether the device (which sees 1-D and 2-D blobs as one channel) takes
// them from the same axis.
struct SlopeAxis {
  int extent;
  bool device_per_channel;
};

SlopeAxis slope_axis(const Mat& shape) {
  switch (shape.dims) {
    case 1:
      return {shape.w, false};
    case 2:
      return {shape.h, false};
    default:
      return {shape.c, true};
  }
}

}  // namespace

std::shared_ptr<dvx::LayerAcc> PReLU_opencl::create_acc() {
  return dvx::CreateOpenCLPReluLayerAcc();
}

dvx::LayerParam* PReLU_opencl::build_layer_param(const std::vector<Mat>& input_shapes) {
  if (slope_count != 1) {
    for (const Mat& shape : input_shapes) {
      const SlopeAxis axis = slope_axis(shape);
      if (axis.extent > slope_count || (!axis.device_per_channel && axis.extent > 1)) {
        vexa_log(kLogError,
                 "PReLU_opencl %s: %d slopes for a %d-D blob of %d positions; the device "
                 "takes one slope or one per channel of a 3-D blob",
                 name.c_str(), slope_count, shape.dims, axis.extent);
        return nullptr;
      }
    }
  }
  prelu_param.name = name;
  prelu_param.type = type;
  prelu_param.channel_shared = slope_count == 1 ? 1 : 0;
  return &prelu_param;
}

std::unique_ptr<dvx::LayerResource> PReLU_opencl::create_layer_resource() {
  auto resource = std::make_unique<dvx::PReluLayerResource>();
  resource->slope_handle = mat_to_raw_buffer(slope_values, slope_count);
  return resource;
}

std::shared_ptr<dvx::LayerAcc> ReLU_opencl::create_acc() {
  return plain() ? dvx::CreateOpenCLReluLayerAcc() : dvx::CreateOpenCLPReluLayerAcc();
}

dvx::LayerParam* ReLU_opencl::build_layer_param(const std::vector<Mat>&) {
  if (plain()) {
    relu_param = dvx::LayerParam();
    relu_param.name = name;
    relu_param.type = type;
    return &relu_param;
  }
  prelu_param = dvx::PReluLayerParam();
  prelu_param.name = name;
  prelu_param.type = type;
  prelu_param.channel_shared = 1;
  return &prelu_param;
}

std::unique_ptr<dvx::LayerResource> ReLU_opencl::create_layer_resource() {
  if (plain())
    return nullptr;
  auto resource = std::make_unique<dvx::PReluLayerResource>();
  resource->slope_handle = dvx::RawBuffer(sizeof(float));
  std::memcpy(resource->slope_handle.data(), &slope, sizeof(float));
  return resource;
}

}  // namespace vexa
}  // namespace mirava
