/*
 * Runs hard swish as a binary operation with its own kernel expression. Init fills the operand
 * list, lets the binary base set itself up from it, then builds the kernel with alpha and beta
 * written in as literals. Reshape rebuilds the list from the new inputs and relies on the
 * single-input choice stored by Init, so Init must run first.
 */
#include "gpu_runtime/opencl_hard_swish_layer_acc.h"

#include <cstdio>

#include "gpu_runtime/layer_param.h"

namespace mirava {
namespace dvx {

namespace {

Status NullParam() {
  DVX_LOGE("Error: param is nil\n");
  return Status(kErrParam, "Error: param is nil");
}

// The value with six decimals and an "f" suffix when the text has a point
// and no "f" yet.
std::string FloatLiteral(float value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  std::string literal(text);
  // Text without a point, such as "inf", stays as it is; 0.5 becomes "0.500000f".
  if (literal.find('.') != std::string::npos && literal.find('f') == std::string::npos)
    literal += "f";
  return literal;
}

}  // namespace

// With alpha 0.2 and beta 0.5, operands of 3 give a gate of 1.1, clamped to 1, and the result 3;
// operands of -3 give -0.1, clamped to 0, and the result 0.
std::string OpenCLHardSwishLayerAcc::Expression(float alpha, float beta, bool gate_on_0) {
  return std::string(gate_on_0 ? "in1*clamp(in0*(FLOAT)(" : "in0*clamp(in1*(FLOAT)(") +
         FloatLiteral(alpha) + ")+(FLOAT)(" + FloatLiteral(beta) + "),(FLOAT)0.0f,(FLOAT)1.0f)";
}

Status OpenCLHardSwishLayerAcc::Init(Context* context_in,
                                     LayerParam* param_in,
                                     LayerResource* resource_in,
                                     const std::vector<Blob*>& inputs,
                                     const std::vector<Blob*>& outputs) {
  auto* hard = dynamic_cast<HardSwishLayerParam*>(param_in);
  if (hard == nullptr)
    return NullParam();
  if (inputs.size() == 1 && resource_in == nullptr)
    single_input_ = true;
  // Repeating the one input gives the binary base its two operands, so x is multiplied by a gate
  // computed from x.
  operands_ = single_input_ ? std::vector<Blob*>{inputs[0], inputs[0]} : inputs;
  Status status = OpenCLBinaryLayerAcc::Init(context_in, param_in, resource_in, operands_, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  const std::string expression =
      Expression(hard->alpha, hard->beta, broadcast_param.input0_broadcast_kind != BROADCAST_NONE);
  return BuildOperation("HardSwish", expression.c_str(), nullptr);
}

Status OpenCLHardSwishLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                        const std::vector<Blob*>& outputs) {
  if (dynamic_cast<HardSwishLayerParam*>(param) == nullptr)
    return NullParam();
  if (single_input_ && !inputs.empty())
    operands_ = {inputs[0], inputs[0]};
  else
    operands_ = inputs;
  Status status = OpenCLBinaryLayerAcc::Reshape(operands_, outputs);
  if (!status.IsOk())
    DVX_LOGE("%s\n", status.description().c_str());
  return status;
}

std::shared_ptr<LayerAcc> CreateOpenCLHardSwishLayerAcc() {
  return std::make_shared<OpenCLHardSwishLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
