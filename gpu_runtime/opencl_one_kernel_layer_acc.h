// OpenCLOneKernelLayerAcc<Param>: the steps shared by the accelerators of
// one kernel that read a parameter record of type Param at every Reshape.
// InitKernel runs the base Init, checks the record and builds the kernel;
// ReshapeRecord runs the base Reshape and checks the record and the blobs
// before the accelerator sets its kernel's arguments.
//
//   Status status = InitKernel(context, param, resource, in, out, true,
//                              "HardSigmoid", "hard_sigmoid", "HardSigmoid");
//   auto* record = ReshapeRecord(in, out, "... needs one input and one output", &status);
//
// Departure from the described behaviour (HardSigmoid, PixelShuffle):
// Reshape indexed input 0, output 0 and unit 0 unchecked; it returns
// 0x1000 without them (an index past an empty list).
//
// Threads, ownership: as OpenCLLayerAcc.
// Errors: a missing (or other) record gives 0x4000 "Error: layer param is
// null" (logged), no blob on a side or no unit 0x1000 with the caller's
// text; base failures are logged "E/dvx: %s", a failed kernel build
// "E/dvx: create execute unit failed!".
#ifndef GPU_RUNTIME_OPENCL_ONE_KERNEL_LAYER_ACC_H_
#define GPU_RUNTIME_OPENCL_ONE_KERNEL_LAYER_ACC_H_

#include <vector>

#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

template <typename Param>
class OpenCLOneKernelLayerAcc : public OpenCLLayerAcc {
 protected:
  Status InitKernel(Context* context_in,
                    LayerParam* param_in,
                    LayerResource* resource_in,
                    const std::vector<Blob*>& inputs,
                    const std::vector<Blob*>& outputs,
                    bool three_d,
                    const char* name,
                    const char* program,
                    const char* kernel) {
    Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
    if (!status.IsOk()) {
      DVX_LOGE("%s\n", status.description().c_str());
      return status;
    }
    run_3d_ndrange = three_d;
    op_name = name;
    if (dynamic_cast<Param*>(param) == nullptr)
      return NullParam();
    status = CreateExecuteUnit(execute_units[0], program, kernel, build_options);
    if (!status.IsOk()) {
      DVX_LOGE("create execute unit failed!\n");
      return status;
    }
    return Status();
  }

  // The record once the base Reshape has passed and there are blobs on
  // both sides and a unit; null with the failure in *status otherwise.
  Param* ReshapeRecord(const std::vector<Blob*>& inputs,
                       const std::vector<Blob*>& outputs,
                       const char* no_blobs,
                       Status* status) {
    *status = OpenCLLayerAcc::Reshape(inputs, outputs);
    if (!status->IsOk()) {
      DVX_LOGE("%s\n", status->description().c_str());
      return nullptr;
    }
    auto* record = dynamic_cast<Param*>(param);
    if (record == nullptr) {
      *status = NullParam();
      return nullptr;
    }
    if (inputs.empty() || outputs.empty() || execute_units.empty()) {
      *status = Status(kErrParam, no_blobs);
      return nullptr;
    }
    return record;
  }

 private:
  static Status NullParam() {
    DVX_LOGE("Error: layer param is null\n");
    return Status(kErrLayerParamNull, "Error: layer param is null");
  }
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_ONE_KERNEL_LAYER_ACC_H_
