// The OpenCL classes of HardSigmoid and HardSwish: the CPU class with the
// layer adapter, running the HardSigmoid accelerator and the HardSwish
// accelerator (the two-operand element-wise kernel with the input as both
// operands). Each refills its record from the layer's alpha and beta before
// every shape inference and reshape; the output has the input's shape.
//
//   Layer* layer = new_opencl_layer("HardSwish");
//
// Threads: the thread driving the net's OpenCL pipeline. Ownership: the
// layer owns its adapter core and parameter record.
// Errors: the adapter core's (0 or -1, logged).
#ifndef NN_RUNTIME_OPENCL_HARD_ACTIVATION_OPENCL_H_
#define NN_RUNTIME_OPENCL_HARD_ACTIVATION_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/hard_sigmoid.h"
#include "nn_runtime/layer/hard_swish.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class HardSigmoid_opencl : public OpenCLLayerBase<HardSigmoid> {
 public:
  HardSigmoid_opencl();
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // Type, name, alpha and beta; never null.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;

  dvx::HardSigmoidLayerParam hard_sigmoid_param;
};

class HardSwish_opencl : public OpenCLLayerBase<HardSwish> {
 public:
  HardSwish_opencl();
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // Type, name, broadcast kinds 0 and 0, alpha and beta; never null.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;

  dvx::HardSwishLayerParam hard_swish_param;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_HARD_ACTIVATION_OPENCL_H_
