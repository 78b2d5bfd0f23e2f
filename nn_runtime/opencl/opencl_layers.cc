/*
 * Supplies the OpenCL backend's layer creators as a table indexed by layer type, together with the
 * small classes for net inputs and Sigmoid. A creator found in the table makes a layer with
 * default state; for Sigmoid, the adapter core later calls the hooks here to get its accelerator
 * and parameter record. The input class has no accelerator and reports success without work.
 */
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

// The shapes are ignored because the record carries just name and type. The returned pointer
// refers to a member, so it is valid as long as the layer lives, and the caller must not delete
// it.
dvx::LayerParam* Sigmoid_opencl::build_layer_param(const std::vector<Mat>&) {
  sigmoid_param.name = name;
  sigmoid_param.type = type;
  return &sigmoid_param;
}

namespace {

// Like the CPU classes' creators, these ignore the userdata.
template <typename T>
Layer* create(void*) {
  return new T();
}

// A new OpenCL class needs a case here to become reachable through the table. Being constexpr, the
// switch can be evaluated at compile time.
constexpr LayerCreator OpenCLCreatorOf(int type) {
  switch (type) {
    case LayerType::Input:
      return &create<Input_opencl>;
    case LayerType::MemoryData:
      return &create<MemoryData_opencl>;
    case LayerType::Concat:
      return &create<Concat_opencl>;
    case LayerType::Convolution:
      return &create<Convolution_opencl>;
    case LayerType::ConvolutionDepthWise:
      return &create<ConvolutionDepthWise_opencl>;
    case LayerType::Pooling:
      return &create<Pooling_opencl>;
    case LayerType::PReLU:
      return &create<PReLU_opencl>;
    case LayerType::ReLU:
      return &create<ReLU_opencl>;
    case LayerType::Reorg:
      return &create<Reorg_opencl>;
    case LayerType::Sigmoid:
      return &create<Sigmoid_opencl>;
    case LayerType::Split:
      return &create<Split_opencl>;
    case LayerType::Reshape:
      return &create<Reshape_opencl>;
    case LayerType::BinaryOp:
      return &create<BinaryOp_opencl>;
    case LayerType::Interp:
      return &create<Interp_opencl>;
    case LayerType::HardSigmoid:
      return &create<HardSigmoid_opencl>;
    case LayerType::HardSwish:
      return &create<HardSwish_opencl>;
    case LayerType::PixelShuffle:
      return &create<PixelShuffle_opencl>;
    // A type without an OpenCL class still yields an entry, so the entries after it keep their
    // positions.
    default:
      return nullptr;
  }
}

}  // namespace

// Expanded once per name in the layer type list, so Sigmoid becomes
// OpenCLCreatorOf(LayerType::Sigmoid) followed by a comma; arg is unused. Taking the order from
// that list avoids a second hand-kept one, and a list longer than kLayerTypeCount fails to
// compile.
#define MIRAVA_VEXA_OPENCL_CREATOR(arg, name) OpenCLCreatorOf(LayerType::name),
const LayerCreator opencl_layer_creators[kLayerTypeCount] = {
    MIRAVA_VEXA_LAYER_TYPES(MIRAVA_VEXA_OPENCL_CREATOR, 0)};
#undef MIRAVA_VEXA_OPENCL_CREATOR

}  // namespace vexa
}  // namespace mirava
