/*
 * Runs element-wise activations on the GPU through one shared kernel, where each concrete
 * activation differs in the expression it compiles in. Init has to succeed before Reshape, because
 * it creates the execute unit whose work size and arguments Reshape fills. The shared Init fetches
 * the expression from the subclass through a virtual call, so a further activation needs just that
 * expression, an op_name and a factory function.
 */
#include "gpu_runtime/opencl_unary_layer_acc.h"

namespace mirava {
namespace dvx {

namespace {

void SetImageArg(OpenCLExecuteUnit& unit, int index, const Blob* blob) {
  // clSetKernelArg wants the address of a cl_mem, so base is passed as it is and has to point to
  // the handle.
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(cl_mem),
                 blob->GetMemoryRef().base);
}

}  // namespace

Status OpenCLUnaryLayerAcc::Init(Context* context_in,
                                 LayerParam* param_in,
                                 LayerResource* resource_in,
                                 const std::vector<Blob*>& inputs,
                                 const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  // Set after the base Init so that this value stands whatever the base chose; Reshape builds a
  // 3-D work size without consulting the flag.
  run_3d_ndrange = true;
  std::set<std::string> options = GetOperatorBuildOptions();
  // Merging into a set drops an option that both sides supply.
  options.insert(build_options.begin(), build_options.end());
  status = CreateExecuteUnit(execute_units[0], "unary", "Unary", options);
  if (!status.IsOk()) {
    DVX_LOGE("create execute unit failed!\n");
    return status;
  }
  return Status();
}

Status OpenCLUnaryLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                    const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Reshape(inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  if (inputs.empty() || outputs.empty())
    return Status(kErrParam, "unary acc needs one input and one output");
  OpenCLExecuteUnit& unit = execute_units[0];
  // The work-size arguments come first; the return value is the next free index, so the images
  // follow at next and next + 1.
  const int next = SetExecuteUnit3DWorkSize(unit, outputs[0]->GetDescriptor().dims);
  SetImageArg(unit, next, inputs[0]);
  SetImageArg(unit, next + 1, outputs[0]);
  return Status();
}

std::vector<int> OpenCLUnaryLayerAcc::SupportedDataFormats(int, int dims_size, int) {
  if (dims_size >= 2 && dims_size <= 6)
    return {kDataFormatNHC4W4};
  return {};
}

Status OpenCLSigmoidLayerAcc::Init(Context* context_in,
                                   LayerParam* param_in,
                                   LayerResource* resource_in,
                                   const std::vector<Blob*>& inputs,
                                   const std::vector<Blob*>& outputs) {
  Status status = OpenCLUnaryLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  op_name = "Sigmoid";
  return Status();
}

std::set<std::string> OpenCLSigmoidLayerAcc::GetOperatorBuildOptions() {
  // The expression holds no blanks, since blanks separate OpenCL build options. An input of 0
  // gives 1 / (1 + 1) = 0.5.
  return {" -DOPERATOR=(FLOAT)(1.0f)/((FLOAT)(1.0f)+exp(-in))"};
}

Status OpenCLReluLayerAcc::Init(Context* context_in,
                                LayerParam* param_in,
                                LayerResource* resource_in,
                                const std::vector<Blob*>& inputs,
                                const std::vector<Blob*>& outputs) {
  Status status = OpenCLUnaryLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  op_name = "Relu";
  return Status();
}

std::set<std::string> OpenCLReluLayerAcc::GetOperatorBuildOptions() {
  // Per component, -2 becomes 0 and 3 stays 3; fmax also turns a NaN into 0.
  return {" -DOPERATOR=fmax(in,(FLOAT4)0)"};
}

std::shared_ptr<LayerAcc> CreateOpenCLSigmoidLayerAcc() {
  return std::make_shared<OpenCLSigmoidLayerAcc>();
}

std::shared_ptr<LayerAcc> CreateOpenCLReluLayerAcc() {
  return std::make_shared<OpenCLReluLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
