/*
 * Binds a hard sigmoid layer to its OpenCL kernel: Init builds it through the shared one-kernel
 * base, and each Reshape sizes the launch from the output and sets the arguments again.
 */
#include "gpu_runtime/opencl_hard_sigmoid_layer_acc.h"

#include "gpu_runtime/layer_param.h"

namespace mirava {
namespace dvx {

Status OpenCLHardSigmoidLayerAcc::Init(Context* context_in,
                                       LayerParam* param_in,
                                       LayerResource* resource_in,
                                       const std::vector<Blob*>& inputs,
                                       const std::vector<Blob*>& outputs) {
  return InitKernel(context_in, param_in, resource_in, inputs, outputs, true, "HardSigmoid",
                    "hard_sigmoid", "HardSigmoid");
}

Status OpenCLHardSigmoidLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                          const std::vector<Blob*>& outputs) {
  Status status;
  // A null record means the base has already put the reason in `status`.
  auto* hard =
      ReshapeRecord(inputs, outputs, "hard sigmoid acc needs one input and one output", &status);
  if (hard == nullptr)
    return status;
  OpenCLExecuteUnit& unit = execute_units[0];
  // The three global extents take arguments 0 to 2, so the layer's own start at 3 and must follow
  // the kernel's parameter order.
  const int next = SetExecuteUnit3DWorkSize(unit, outputs[0]->GetDescriptor().dims);
  // The thresholds as a reciprocal and two products, in float.
  const float alpha = hard->alpha;
  const float beta = hard->beta;
  // Alpha 0.2 and beta 0.5 give inverse 5, low -2.5 and high 2.5, the inputs where the line meets
  // 0 and 1.
  const float inverse = 1.0f / alpha;
  const float low = -beta * inverse;
  const float high = (1.0f - beta) * inverse;
  const cl_kernel kernel = unit.kernel();
  // `base` is passed as the address of the cl_mem handle, not as the handle itself.
  clSetKernelArg(kernel, static_cast<cl_uint>(next), sizeof(cl_mem),
                 inputs[0]->GetMemoryRef().base);
  clSetKernelArg(kernel, static_cast<cl_uint>(next + 1), sizeof(cl_mem),
                 outputs[0]->GetMemoryRef().base);
  // OpenCL copies the floats during the call, so passing addresses of locals is enough.
  clSetKernelArg(kernel, static_cast<cl_uint>(next + 2), sizeof(float), &alpha);
  clSetKernelArg(kernel, static_cast<cl_uint>(next + 3), sizeof(float), &beta);
  clSetKernelArg(kernel, static_cast<cl_uint>(next + 4), sizeof(float), &low);
  clSetKernelArg(kernel, static_cast<cl_uint>(next + 5), sizeof(float), &high);
  return Status();
}

std::shared_ptr<LayerAcc> CreateOpenCLHardSigmoidLayerAcc() {
  return std::make_shared<OpenCLHardSigmoidLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
