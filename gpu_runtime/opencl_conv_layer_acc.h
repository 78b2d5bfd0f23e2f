// OpenCLConvLayerAcc: the accelerator of the Convolution layer's OpenCL
// class. It convolves nothing itself: Init picks the concrete accelerator
// that fits the parameter and shapes and hands Init, Reshape and Forward on
// to it. The tests run in this order, so depthwise wins over 1x1:
//   depthwise  group equal to the input and output channel counts;
//   1x1        group 1, kernel 1x1, dilation 1, no padding;
//   general    any other convolution with a param.
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLConvLayerAcc();
//
// Threads: the thread that drives the net. Ownership: the dispatcher owns
// the chosen accelerator (impl); a second Init replaces it when a test
// passes. Errors (Status): 0xA003 (Init), 0xA004 (Reshape), 0xA005 (Forward)
// "this type conv acc is not implemented" without an accelerator; otherwise
// the chosen accelerator's status.
#ifndef GPU_RUNTIME_OPENCL_CONV_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_CONV_LAYER_ACC_H_

#include <memory>
#include <vector>

#include "gpu_runtime/opencl_conv_base_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLConvLayerAcc : public OpenCLLayerAcc {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // The base's format and type resolution on the dispatcher, then impl's.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
  Status Forward(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;

  // The chosen accelerator; empty before Init.
  const std::shared_ptr<OpenCLConvBaseLayerAcc>& chosen() const { return impl; }

 private:
  std::shared_ptr<OpenCLConvBaseLayerAcc> impl;
};

std::shared_ptr<LayerAcc> CreateOpenCLConvLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_CONV_LAYER_ACC_H_
