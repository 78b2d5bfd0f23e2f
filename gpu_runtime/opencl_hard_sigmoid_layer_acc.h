// The HardSigmoid accelerator: one 3-D kernel ("HardSigmoid" of program
// "hard_sigmoid") maps every texel of input 0 to alpha·x + beta limited to
// [0, 1] and writes output 0: for alpha ≥ 0, 0 at or below −beta/alpha,
// 1 from (1 − beta)/alpha on and the line between. alpha and beta come from
// the HardSigmoidLayerParam at every Reshape (kernel arguments, so a new
// pair needs no new build).
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLHardSigmoidLayerAcc();
//
// Departures from the described behaviour:
// - Init and Reshape were not to test for a parameter record, and Reshape
//   would read alpha through a null one; both fail with a status instead.
// - The kernel was to give 0 at or below min = −beta/alpha, the line below
//   max = (1 − beta)/alpha and 1 above, for either sign of alpha. With a
//   negative alpha the line falls and max lies below min, so that rule gave
//   0 everywhere but above min (alpha −0.2, beta 0.5 on −4, −1, 0, 4: 0, 0,
//   0, 1, where the line limited to [0, 1] is 1, 0.7, 0.5, 0). For a
//   negative alpha the thresholds swap roles: 0 at or above min, the line
//   above max, 1 at or below it: clamp(alpha·x + beta, 0, 1), as the CPU
//   classes' vector steps compute it. A positive alpha keeps the described
//   rule, which is the same limited line.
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
