// The Split accelerator: every output receives a full copy of input 0, one
// "CopyImage" unit of program "copy" per output, enqueued in output order.
// The parameter record is not read (it may be null).
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLSplitLayerAcc();
//
// Departure from the described behaviour: Reshape indexed input 0 and one unit per output
// unchecked; it returns 0x1000 without them (an index past an empty list).
//
// Threads, ownership and errors: as OpenCLLayerAcc; a base failure is logged
// "E/dvx: %s", a failed kernel build "E/dvx: create execute unit failed!".
#ifndef GPU_RUNTIME_OPENCL_SPLIT_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_SPLIT_LAYER_ACC_H_

#include <memory>
#include <vector>

#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLSplitLayerAcc : public OpenCLLayerAcc {
 public:
  // One unit per output.
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Every unit sized by output 0's dims; unit i writes output i.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
};

std::shared_ptr<LayerAcc> CreateOpenCLSplitLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_SPLIT_LAYER_ACC_H_
