/*
 * Prepares one 2-D OpenCL kernel run for a convolution that filters each channel on its own.
 * Accepts tells a dispatcher whether the shapes fit, Init uploads the weights and builds one of
 * two kernels into execute_units[0], and Reshape sets that unit's sizes and arguments from the
 * current blobs. UnitStep ties the last two together: it picks the kernel in Init and the argument
 * list in Reshape, so stride and dilation must not change in between.
 */
#include "gpu_runtime/opencl_conv_depthwise_layer_acc.h"

#include "gpu_runtime/dims_utils.h"
#include "gpu_runtime/layer_param.h"

namespace mirava {
namespace dvx {

namespace {

int UpDiv(int value, int divisor) {
  return (value + divisor - 1) / divisor;
}

// Reads blob 0 without a check, so the list must not be empty; Accepts tests that first.
int Channels(const std::vector<Blob*>& blobs) {
  return DimsUtils::GetDim(blobs[0]->GetDescriptor().dims, 1);
}

}  // namespace

bool OpenCLConvDepthwiseLayerAcc::Accepts(const LayerParam* param,
                                          const std::vector<Blob*>& inputs,
                                          const std::vector<Blob*>& outputs) {
  // The cast gives null both for a null param and for another layer's record, so one test refuses
  // both.
  const auto* conv = dynamic_cast<const ConvLayerParam*>(param);
  if (conv == nullptr || inputs.empty() || outputs.empty())
    return false;
  // Group 32 with 32 input and 32 output channels fits, while 32 inputs to 64 outputs does not.
  // One input and one output channel with group 1 also pass.
  return conv->group == Channels(inputs) && conv->group == Channels(outputs);
}

// Kernel size and padding play no part, as both kernels receive them as arguments.
bool OpenCLConvDepthwiseLayerAcc::UnitStep() const {
  return stride_x == 1 && stride_y == 1 && dilation_x == 1 && dilation_y == 1;
}

Status OpenCLConvDepthwiseLayerAcc::Init(Context* context_in,
                                         LayerParam* param_in,
                                         LayerResource* resource_in,
                                         const std::vector<Blob*>& inputs,
                                         const std::vector<Blob*>& outputs) {
  // The kind must be known before the base Init runs, since the base rules out the 3-D form by it.
  conv_kind = kConvDepthwise;
  op_name = "Conv_Depthwise";
  Status status = OpenCLConvBaseLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  status = UploadConvResource(resource_in);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  // Built after the base Init and the upload have succeeded; a failure in either returns early and
  // leaves no kernel built here.
  status = CreateExecuteUnit(execute_units[0], "convolution_depthwise",
                             UnitStep() ? "DepthwiseConv2DS1" : "DepthwiseConv2D", build_options);
  if (!status.IsOk()) {
    DVX_LOGE("create execute unit failed!\n");
    return status;
  }
  return Status();
}

Status OpenCLConvDepthwiseLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                            const std::vector<Blob*>& outputs) {
  // Checked before inputs[0] and outputs[0] are read below; on failure the unit keeps its earlier
  // sizes and arguments.
  Status ready = CheckReshapeReady(inputs, outputs);
  if (!ready.IsOk())
    return ready;
  const DimsVector& in = inputs[0]->GetDescriptor().dims;
  const DimsVector& out = outputs[0]->GetDescriptor().dims;
  const int in_h = DimsUtils::GetDim(in, 2);
  const int in_w = DimsUtils::GetDim(in, 3);
  const int batch = DimsUtils::GetDim(out, 0);
  const int channels = DimsUtils::GetDim(out, 1);
  const int out_h = DimsUtils::GetDim(out, 2);
  const int out_w = DimsUtils::GetDim(out, 3);

  OpenCLExecuteUnit& unit = execute_units[0];
  // A 1x30x56x50 output gives UpDiv(30, 4) * UpDiv(50, 4) = 8 * 13 = 104 items across and 56 down;
  // further batches add rows.
  unit.global_work_size = {static_cast<uint32_t>(UpDiv(channels, 4) * UpDiv(out_w, 4)),
                           static_cast<uint32_t>(batch * out_h)};
  int index = SetLeadingArgs(unit, inputs, outputs);
  SetKernelArg(unit, index++, cl_int2{{in_w, in_h}});
  SetKernelArg(unit, index++, cl_int2{{out_w, out_h}});
  SetKernelArg(unit, index++, cl_int2{{kernel_x, kernel_y}});
  SetKernelArg(unit, index++, cl_int2{{pad_x, pad_y}});
  // The unit-step kernel has no parameters for these two, so the activation arguments move up by
  // two positions. Passing them regardless would put every later argument in the wrong slot.
  if (!UnitStep()) {
    SetKernelArg(unit, index++, cl_int2{{dilation_x, dilation_y}});
    SetKernelArg(unit, index++, cl_int2{{stride_x, stride_y}});
  }
  SetKernelArg(unit, index++, activation_type);
  SetKernelArg(unit, index++, activation_alpha);

  // Needs the global size set above. With tuning enabled, this value is then replaced by the tuned
  // one.
  unit.local_work_size =
      ConvLocalSize2D(this, unit.global_work_size, unit.workgroup_size_max, unit.granularity);
  if (context->IsTuneEnabled())
    unit.local_work_size = LocalTune(unit, context, ConvTuneKey(unit));
  return Status();
}

std::shared_ptr<OpenCLConvDepthwiseLayerAcc> CreateOpenCLConvDepthwiseLayerAcc() {
  return std::make_shared<OpenCLConvDepthwiseLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
