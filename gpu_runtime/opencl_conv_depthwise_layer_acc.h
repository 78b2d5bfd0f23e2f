// OpenCLConvDepthwiseLayerAcc: a depthwise convolution with a channel
// multiplier of 1 (input and output channel counts equal to the group count)
// on NHC4W4 images. The four channels of a texel belong to four independent
// convolutions, so a work item multiplies whole texels component-wise and
// computes four adjacent output pixels of one channel block.
//
//   std::shared_ptr<OpenCLConvBaseLayerAcc> acc = CreateOpenCLConvDepthwiseLayerAcc();
//   acc->Init(context, conv_param, conv_resource, inputs, outputs);
//   acc->Reshape(inputs, outputs);
//   acc->Forward(inputs, outputs);
//
// Always a 2-D global size and image weights (the depthwise filter image,
// texel (row * kernel_x + column, block)): the base switches the 3-D form
// off for this kind and the buffer form is never chosen. Kernel
// "DepthwiseConv2DS1" of "convolution_depthwise" for unit strides and
// dilations, "DepthwiseConv2D" otherwise; fixed at Init.
//
// Threads, ownership and errors: as OpenCLConvBaseLayerAcc. Init returns
// the base's failures (logged "E/dvx: %s") and a failed kernel build
// (logged "E/dvx: create execute unit failed!"); Reshape does not fail for
// a blob pair, and the results of setting kernel arguments are not examined.
#ifndef GPU_RUNTIME_OPENCL_CONV_DEPTHWISE_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_CONV_DEPTHWISE_LAYER_ACC_H_

#include <memory>
#include <vector>

#include "gpu_runtime/opencl_conv_base_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLConvDepthwiseLayerAcc : public OpenCLConvBaseLayerAcc {
 public:
  // True for a convolution param whose group equals the channel count of
  // input 0 and of output 0.
  static bool Accepts(const LayerParam* param,
                      const std::vector<Blob*>& inputs,
                      const std::vector<Blob*>& outputs);

  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Global and local size and the kernel arguments for input 0 and output 0
  // as they are now; the tuned local size when the context tunes.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;

 private:
  // Unit strides and dilations: the sliding-window kernel and its shorter
  // argument list.
  bool UnitStep() const;
};

std::shared_ptr<OpenCLConvDepthwiseLayerAcc> CreateOpenCLConvDepthwiseLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_CONV_DEPTHWISE_LAYER_ACC_H_
