#include "nn_runtime/opencl/opencl_layers.h"

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_unary_layer_acc.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/opencl/binary_op_opencl.h"
#include "nn_runtime/opencl/concat_opencl.h"
#include "nn_runtime/opencl/convolution_depthwise_opencl.h"
#include "nn_runtime/opencl/convolution_opencl.h"
#include "nn_runtime/opencl/hard_activation_opencl.h"
#include "nn_runtime/opencl/interp_opencl.h"
#include "nn_runtime/opencl/memory_data_opencl.h"
#include "nn_runtime/opencl/pixel_shuffle_opencl.h"
#include "nn_runtime/opencl/pooling_opencl.h"
#include "nn_runtime/opencl/prelu_opencl.h"
#include "nn_runtime/opencl/reorg_opencl.h"
#include "nn_runtime/opencl/reshape_opencl.h"
#include "nn_runtime/opencl/split_opencl.h"

namespace mirava {
namespace vexa {

Input_opencl::Input_opencl() {
  // Kept as it is after load_param: the net must not swap it for the CPU
  // class.
  supports_gpu_blobs = false;
  supports_opencl = true;
}

int Input_opencl::reshape_opencl(const std::vector<dvx::OpenCLMat>&,
                                 std::vector<dvx::OpenCLMat>&,
                                 const NetOptions&) {
  return 0;
}

int Input_opencl::forward_opencl(const std::vector<dvx::OpenCLMat>&,
                                 std::vector<dvx::OpenCLMat>&,
                                 const NetOptions&) {
  return 0;
}

std::shared_ptr<dvx::LayerAcc> Sigmoid_opencl::create_acc() {
  return dvx::CreateOpenCLSigmoidLayerAcc();
}

dvx::LayerParam* Sigmoid_opencl::build_layer_param(const std::vector<Mat>&) {
  sigmoid_param.name = name;
  sigmoid_param.type = type;
  return &sigmoid_param;
}

Layer* new_opencl_layer_by_index(int typeindex) {
  switch (typeindex) {
    case LayerType::Input:
      return new Input_opencl();
    case LayerType::Sigmoid:
      return new Sigmoid_opencl();
    case LayerType::Split:
      return new Split_opencl();
    case LayerType::Interp:
      return new Interp_opencl();
    case LayerType::Pooling:
      return new Pooling_opencl();
    case LayerType::Concat:
      return new Concat_opencl();
    case LayerType::MemoryData:
      return new MemoryData_opencl();
    case LayerType::Reshape:
      return new Reshape_opencl();
    case LayerType::HardSigmoid:
      return new HardSigmoid_opencl();
    case LayerType::HardSwish:
      return new HardSwish_opencl();
    case LayerType::PixelShuffle:
      return new PixelShuffle_opencl();
    case LayerType::Reorg:
      return new Reorg_opencl();
    case LayerType::Convolution:
      return new Convolution_opencl();
    case LayerType::ConvolutionDepthWise:
      return new ConvolutionDepthWise_opencl();
    case LayerType::PReLU:
      return new PReLU_opencl();
    case LayerType::ReLU:
      return new ReLU_opencl();
    case LayerType::BinaryOp:
      return new BinaryOp_opencl();
    default:
      return nullptr;
  }
}

}  // namespace vexa
}  // namespace mirava
