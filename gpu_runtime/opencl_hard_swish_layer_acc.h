// The HardSwish accelerator: x · clamp(alpha·x + beta, 0, 1) through the
// two-operand kernels of program "binary" ("BinaryElementWise", or
// "BinaryBroadcast5D" for a 5-D output), with the expression compiled in as
// OPERATOR. A layer with one input and no resource feeds that input to both
// operands; with two inputs the first is multiplied by the gate computed
// from the second. alpha and beta are read at Init and baked into the build
// (a new pair means a new accelerator).
//
//   std::shared_ptr<LayerAcc> acc = CreateOpenCLHardSwishLayerAcc();
//
// Departures from the described behaviour:
// - alpha and beta were to be printed with six decimals ("%f"): alpha 1/6
//   became 0.166667, 2e-6 off, which moves results near the gate's lower
//   end by far more than that. They are printed with nine significant
//   digits, which give the float back exactly.
// - It was to reuse the general two-operand accelerator (constant operands,
//   every broadcast kernel). It runs the element-wise kernels itself and
//   refuses what they cannot run: a constant operand, or operands that
//   are not both of the output's dims below 5 dims. The layer class never
//   asks for either.
//
// Threads, ownership: as OpenCLLayerAcc; the blob list is borrowed.
// Errors (logged "E/dvx: ..."): a missing parameter record fails Init and
// Reshape with 0x1000 "Error: param is nil"; a resource (constant operand),
// an input count other than 1 or 2, or, below 5 dims, operands that are not
// both of the output's dims (broadcast kinds other than 0 and 0) with
// 0x1000; a failed kernel build with its status.
#ifndef GPU_RUNTIME_OPENCL_HARD_SWISH_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_HARD_SWISH_LAYER_ACC_H_

#include <memory>
#include <string>
#include <vector>

#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

class OpenCLHardSwishLayerAcc : public OpenCLLayerAcc {
 public:
  Status Init(Context* context,
              LayerParam* param,
              LayerResource* resource,
              const std::vector<Blob*>& inputs,
              const std::vector<Blob*>& outputs) override;
  // Work size from output 0; arguments: the two operand images (input 0
  // twice for one input), for 5 dims the three shapes and two block counts,
  // then the output image.
  Status Reshape(const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) override;

  // The OPERATOR expression for a pair (exact float literals).
  static std::string Expression(float alpha, float beta);

 private:
  std::vector<Blob*> operands_;
  bool single_input_ = false;
  std::string kernel_name_;
};

std::shared_ptr<LayerAcc> CreateOpenCLHardSwishLayerAcc();

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_HARD_SWISH_LAYER_ACC_H_
