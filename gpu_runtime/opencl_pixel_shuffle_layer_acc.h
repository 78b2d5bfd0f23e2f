// The PixelShuffle accelerator (depth to space, channel order CRD): one 2-D
// kernel ("PixelShuffle" of program "pixel_shuffle") writes each output
// texel from the r² input channels of its channels, r being the
// PixelShuffleLayerParam's upscale_factor (read again at every Reshape).
// Input and output dims are used as given: the caller's shape rule makes
// them consistent.
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLPixelShuffleLayerAcc();
//
// Departure from the described behaviour: an upscale_factor below 1 was
// passed to the kernel, which divides by it; Reshape refuses it.
//
// Threads, ownership: as OpenCLLayerAcc.
// Errors: a missing parameter record fails Init and Reshape with 0x4000
// "Error: layer param is null" (logged), an upscale_factor below 1 fails
// Reshape with 0x1000; base failures are logged
// "E/dvx: %s", a failed kernel build "E/dvx: create execute unit failed!".
#ifndef GPU_RUNTIME_OPENCL_PIXEL_SHUFFLE_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_PIXEL_SHUFFLE_LAYER_ACC_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/opencl_one_kernel_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLPixelShuffleLayerAcc : public OpenCLOneKernelLayerAcc<PixelShuffleLayerParam> {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Work size from output 0; arguments: input image, output image, output
  // height and width, input height and width, r and r².
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
};

std::shared_ptr<LayerAcc> CreateOpenCLPixelShuffleLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_PIXEL_SHUFFLE_LAYER_ACC_H_
