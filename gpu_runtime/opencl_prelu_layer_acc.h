// The PRelu accelerator: negative values times the slope of their channel,
// other values unchanged, by one 2-D kernel ("PRelu" of program "prelu").
// The slopes (PReluLayerResource, one per channel or one shared) go to a
// one-row image of per-channel values at Init and stay until the next Init.
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLPReluLayerAcc();
//   acc->Init(context, &prelu_param, &prelu_resource, {&in}, {&out});
//
// Departure from the described behaviour: Reshape indexed input 0, output 0 and the slopes
// unchecked; it returns 0x1000 without them (an index past an empty list).
//
// Threads and ownership: as OpenCLLayerAcc; the slope image is owned.
// Errors: 0x4000 without a parameter ("PReluLayerParam is null") or a
// resource ("PReluLayerResource is null"); the slope upload's and the
// kernel build's statuses; the base's otherwise.
#ifndef GPU_RUNTIME_OPENCL_PRELU_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_PRELU_LAYER_ACC_H_

#include <memory>
#include <vector>

#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLPReluLayerAcc : public OpenCLLayerAcc {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Work size of output 0; arguments: input, width, slopes, output.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;

 private:
  bool channel_shared = false;
  std::shared_ptr<OpenCLMemoryHolder> slope;
};

std::shared_ptr<LayerAcc> CreateOpenCLPReluLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_PRELU_LAYER_ACC_H_
