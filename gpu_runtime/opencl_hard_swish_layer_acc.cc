#include "gpu_runtime/opencl_hard_swish_layer_acc.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "gpu_runtime/dims_utils.h"
#include "gpu_runtime/layer_param.h"

namespace mirava {
namespace dvx {

namespace {

Status NullParam() {
  DVX_LOGE("Error: param is nil\n");
  return Status(kErrParam, "Error: param is nil");
}

Status Refuse(const char* text) {
  DVX_LOGE("%s\n", text);
  return Status(kErrParam, text);
}

// An OpenCL C literal of exactly this float: nine significant digits and
// an "f" suffix where the text has a fraction or an exponent.
std::string FloatLiteral(float value) {
  if (std::isnan(value))
    return "NAN";
  if (std::isinf(value))
    return value > 0 ? "INFINITY" : "-INFINITY";
  char text[48];
  std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(value));
  std::string literal(text);
  if (literal.find_first_of(".e") != std::string::npos)
    literal += "f";
  return literal;
}

struct Shape5D {
  int data[5];
};

Shape5D ShapeOf(const DimsVector& dims) {
  Shape5D shape;
  for (int i = 0; i < 5; ++i)
    shape.data[i] = DimsUtils::GetDim(dims, i);
  return shape;
}

}  // namespace

std::string OpenCLHardSwishLayerAcc::Expression(float alpha, float beta) {
  return "in0*clamp(in1*(FLOAT)(" + FloatLiteral(alpha) + ")+(FLOAT)(" + FloatLiteral(beta) +
         "),(FLOAT)0.0f,(FLOAT)1.0f)";
}

Status OpenCLHardSwishLayerAcc::Init(Context* context_in,
                                     LayerParam* param_in,
                                     LayerResource* resource_in,
                                     const std::vector<Blob*>& inputs,
                                     const std::vector<Blob*>& outputs) {
  auto* hard = dynamic_cast<HardSwishLayerParam*>(param_in);
  if (hard == nullptr)
    return NullParam();
  if (resource_in != nullptr)
    return Refuse("hard swish takes no constant operand");
  if (inputs.size() != 1 && inputs.size() != 2)
    return Refuse("hard swish takes one or two inputs");
  if (outputs.empty())
    return Refuse("hard swish needs an output");
  single_input_ = inputs.size() == 1;
  operands_ = single_input_ ? std::vector<Blob*>{inputs[0], inputs[0]} : inputs;
  const int rank = static_cast<int>(outputs[0]->GetDescriptor().dims.size());
  if (rank != 5 && (hard->input0_broadcast_kind != 0 || hard->input1_broadcast_kind != 0))
    return Refuse("hard swish operands must both have the output's dims");
  Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  run_3d_ndrange = false;
  op_name = "HardSwish";
  kernel_name_ = rank == 5 ? "BinaryBroadcast5D" : "BinaryElementWise";
  std::set<std::string> options = {" -DOPERATOR=" + Expression(hard->alpha, hard->beta)};
  options.insert(build_options.begin(), build_options.end());
  status = CreateExecuteUnit(execute_units[0], "binary", kernel_name_, options);
  if (!status.IsOk()) {
    DVX_LOGE("create execute unit failed!\n");
    return status;
  }
  return Status();
}

Status OpenCLHardSwishLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                        const std::vector<Blob*>& outputs) {
  if (dynamic_cast<HardSwishLayerParam*>(param) == nullptr)
    return NullParam();
  if (inputs.empty() || outputs.empty() || execute_units.empty() ||
      (!single_input_ && inputs.size() < 2))
    return Refuse("hard swish reshape without its inputs and output");
  operands_ = single_input_ ? std::vector<Blob*>{inputs[0], inputs[0]} : inputs;
  Status status = OpenCLLayerAcc::Reshape(operands_, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  OpenCLExecuteUnit& unit = execute_units[0];
  const cl_kernel kernel = unit.kernel();
  const DimsVector& out = outputs[0]->GetDescriptor().dims;
  cl_uint next = static_cast<cl_uint>(SetExecuteUnit2DWorkSize(unit, out));
  clSetKernelArg(kernel, next++, sizeof(cl_mem), operands_[0]->GetMemoryRef().base);
  clSetKernelArg(kernel, next++, sizeof(cl_mem), operands_[1]->GetMemoryRef().base);
  if (kernel_name_ == "BinaryBroadcast5D") {
    const DimsVector& dims0 = operands_[0]->GetDescriptor().dims;
    const DimsVector& dims1 = operands_[1]->GetDescriptor().dims;
    const Shape5D shapes[] = {ShapeOf(out), ShapeOf(dims0), ShapeOf(dims1)};
    for (const Shape5D& shape : shapes)
      clSetKernelArg(kernel, next++, sizeof(Shape5D), &shape);
    const int blocks0 = (DimsUtils::GetDim(dims0, 1) + 3) / 4;
    const int blocks1 = (DimsUtils::GetDim(dims1, 1) + 3) / 4;
    clSetKernelArg(kernel, next++, sizeof(int), &blocks0);
    clSetKernelArg(kernel, next++, sizeof(int), &blocks1);
  }
  clSetKernelArg(kernel, next, sizeof(cl_mem), outputs[0]->GetMemoryRef().base);
  return Status();
}

std::shared_ptr<LayerAcc> CreateOpenCLHardSwishLayerAcc() {
  return std::make_shared<OpenCLHardSwishLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
