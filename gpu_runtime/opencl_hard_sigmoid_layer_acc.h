// The HardSigmoid accelerator: one 3-D kernel ("HardSigmoid" of program
// "hard_sigmoid") maps every texel of input 0 to 0 at or below −beta/alpha,
// 1 at or above (1 − beta)/alpha and alpha·x + beta between, and writes
// output 0. alpha and beta come from the HardSigmoidLayerParam at every
// Reshape (kernel arguments, so a new pair needs no new build).
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLHardSigmoidLayerAcc();
//
// Departure from the described behaviour: Init and Reshape were not to
// test for a parameter record, and Reshape would read alpha through a null
// one; both fail with a status instead.
//
// Threads, ownership: as OpenCLLayerAcc.
// Errors: a missing (or other) parameter record fails Init and Reshape with
// 0x4000 "Error: layer param is null" (logged); base failures are logged
// "E/dvx: %s", a failed kernel build "E/dvx: create execute unit failed!".
#ifndef GPU_RUNTIME_OPENCL_HARD_SIGMOID_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_HARD_SIGMOID_LAYER_ACC_H_

#include <memory>
#include <vector>

#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/opencl_one_kernel_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLHardSigmoidLayerAcc : public OpenCLOneKernelLayerAcc<HardSigmoidLayerParam> {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Work size from output 0; arguments: input image, output image, alpha,
  // beta and both thresholds.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;
};

std::shared_ptr<LayerAcc> CreateOpenCLHardSigmoidLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_HARD_SIGMOID_LAYER_ACC_H_
