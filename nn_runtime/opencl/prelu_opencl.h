// The OpenCL classes of PReLU and ReLU. PReLU_opencl runs the PRelu
// accelerator with the layer's slopes (one shared, or one per channel);
// ReLU_opencl runs the unary "Relu" accelerator for a slope of 0 (or NaN)
// and the PRelu accelerator with one shared slope otherwise. Both keep the
// CPU classes' forward for the CPU path.
//
//   Layer* layer = new_opencl_layer("PReLU");
//
// Threads: the thread driving the net's OpenCL pipeline. Ownership: the
// layer owns its parameter records and adapter core; the core owns the
// resource it asks for. Errors: the adapter core's (0 or -1, logged).
//
// Departure from the described behaviour (PReLU_opencl): the slopes were
// taken on trust to be one, or at least one per channel, and the device
// reads one slope per channel block of its image. build_layer_param refuses
// (null, logged) a layer whose blob needs more slopes than it has, and a
// 1-D or 2-D blob whose values or rows would need slopes of their own:
// such blobs are one channel on the device, so every value would take the
// first slope where the CPU class takes one per value or row.
#ifndef NN_RUNTIME_OPENCL_PRELU_OPENCL_H_
#define NN_RUNTIME_OPENCL_PRELU_OPENCL_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "nn_runtime/layer/prelu.h"
#include "nn_runtime/layer/relu.h"
#include "nn_runtime/opencl/opencl_layers.h"

namespace mirava {
namespace vexa {

class PReLU_opencl : public OpenCLLayerBase<PReLU> {
 public:
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // channel_shared when there is one slope; null (logged) when a bottom
  // needs slopes the layer does not have (see above).
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  // The slopes as floats, dims {slope_count}.
  std::unique_ptr<dvx::LayerResource> create_layer_resource() override;

  dvx::PReluLayerParam prelu_param;
};

class ReLU_opencl : public OpenCLLayerBase<ReLU> {
 public:
  // Relu for the plain rule, PRelu for a slope.
  std::shared_ptr<dvx::LayerAcc> create_acc() override;
  // relu_param, or prelu_param (one shared slope); refilled from defaults
  // on every call, never null.
  dvx::LayerParam* build_layer_param(const std::vector<Mat>& input_shapes) override;
  // The slope as one float; none for the plain rule.
  std::unique_ptr<dvx::LayerResource> create_layer_resource() override;

  dvx::LayerParam relu_param;
  dvx::PReluLayerParam prelu_param;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_OPENCL_PRELU_OPENCL_H_
