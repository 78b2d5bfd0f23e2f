#include "gpu_runtime/opencl_hard_sigmoid_layer_acc.h"

#include "gpu_runtime/layer_param.h"

namespace mirava {
namespace dvx {

namespace {

Status NullParam() {
  DVX_LOGE("Error: layer param is null\n");
  return Status(kErrLayerParamNull, "Error: layer param is null");
}

}  // namespace

Status OpenCLHardSigmoidLayerAcc::Init(Context* context_in,
                                       LayerParam* param_in,
                                       LayerResource* resource_in,
                                       const std::vector<Blob*>& inputs,
                                       const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  run_3d_ndrange = true;
  op_name = "HardSigmoid";
  // Reshape reads alpha and beta from the record; without one it has none.
  if (dynamic_cast<HardSigmoidLayerParam*>(param) == nullptr)
    return NullParam();
  status = CreateExecuteUnit(execute_units[0], "hard_sigmoid", "HardSigmoid", build_options);
  if (!status.IsOk()) {
    DVX_LOGE("create execute unit failed!\n");
    return status;
  }
  return Status();
}

Status OpenCLHardSigmoidLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                          const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Reshape(inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  auto* hard = dynamic_cast<HardSigmoidLayerParam*>(param);
  if (hard == nullptr)
    return NullParam();
  if (inputs.empty() || outputs.empty() || execute_units.empty())
    return Status(kErrParam, "hard sigmoid acc needs one input and one output");
  OpenCLExecuteUnit& unit = execute_units[0];
  const int next = SetExecuteUnit3DWorkSize(unit, outputs[0]->GetDescriptor().dims);
  // The thresholds as a reciprocal and two products, in float.
  const float alpha = hard->alpha;
  const float beta = hard->beta;
  const float inverse = 1.0f / alpha;
  const float low = -beta * inverse;
  const float high = (1.0f - beta) * inverse;
  const cl_kernel kernel = unit.kernel();
  clSetKernelArg(kernel, static_cast<cl_uint>(next), sizeof(cl_mem),
                 inputs[0]->GetMemoryRef().base);
  clSetKernelArg(kernel, static_cast<cl_uint>(next + 1), sizeof(cl_mem),
                 outputs[0]->GetMemoryRef().base);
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
