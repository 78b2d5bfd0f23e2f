#include "nn_runtime/opencl/hard_activation_opencl.h"

#include "gpu_runtime/opencl_hard_sigmoid_layer_acc.h"
#include "gpu_runtime/opencl_hard_swish_layer_acc.h"

namespace mirava {
namespace vexa {

HardSigmoid_opencl::HardSigmoid_opencl() {
  hard_sigmoid_param.alpha = 1.f;
}

std::shared_ptr<dvx::LayerAcc> HardSigmoid_opencl::create_acc() {
  return dvx::CreateOpenCLHardSigmoidLayerAcc();
}

dvx::LayerParam* HardSigmoid_opencl::build_layer_param(const std::vector<Mat>&) {
  hard_sigmoid_param.type = type;
  hard_sigmoid_param.name = name;
  hard_sigmoid_param.alpha = alpha;
  hard_sigmoid_param.beta = beta;
  return &hard_sigmoid_param;
}

HardSwish_opencl::HardSwish_opencl() {
  hard_swish_param.alpha = 1.f;
}

std::shared_ptr<dvx::LayerAcc> HardSwish_opencl::create_acc() {
  return dvx::CreateOpenCLHardSwishLayerAcc();
}

dvx::LayerParam* HardSwish_opencl::build_layer_param(const std::vector<Mat>&) {
  hard_swish_param.type = type;
  hard_swish_param.name = name;
  hard_swish_param.input0_broadcast_kind = dvx::BROADCAST_NONE;
  hard_swish_param.input1_broadcast_kind = dvx::BROADCAST_NONE;
  hard_swish_param.alpha = alpha;
  hard_swish_param.beta = beta;
  return &hard_swish_param;
}

}  // namespace vexa
}  // namespace mirava
