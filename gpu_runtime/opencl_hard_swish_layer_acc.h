// The HardSwish accelerator: x · clamp(alpha·x + beta, 0, 1) as a binary
// accelerator whose kernel ("BinaryElementWise", or "BinaryBroadcast5D"
// for a 5-D output) gets its own OPERATOR expression. A layer with one
// input and no constant feeds that input to both operands; with two inputs
// the first is multiplied by the gate computed from the second. alpha and
// beta are read at Init and baked into the build (a new pair means a new
// accelerator).
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLHardSwishLayerAcc();
//
// alpha and beta enter the build with six decimals ("%f"): alpha 1/6 is
// 0.166667 there.
//
// Threads, ownership: as OpenCLBinaryLayerAcc; the operand list is
// borrowed.
// Errors (logged "E/dvx: ..."): a missing parameter record fails Init and
// Reshape with 0x1000 "Error: param is nil"; the binary accelerator's
// checks and statuses otherwise; a failed kernel build with its status.
#ifndef GPU_RUNTIME_OPENCL_HARD_SWISH_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_HARD_SWISH_LAYER_ACC_H_

#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_binary_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLHardSwishLayerAcc : public OpenCLBinaryLayerAcc {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // The binary Reshape over the operand list (input 0 twice for one
  // input).
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;

  // The OPERATOR expression for a pair (exact float literals); `gate_on_0`
  // computes the gate from in0 and multiplies in1.
  static std::string Expression(float alpha, float beta, bool gate_on_0 = false);

 private:
  std::vector<Blob*> operands_;
  bool single_input_ = false;
};

std::shared_ptr<LayerAcc> CreateOpenCLHardSwishLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_HARD_SWISH_LAYER_ACC_H_
