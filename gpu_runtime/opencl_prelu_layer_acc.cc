/*
 * Prepares a one-kernel layer that scales negative values by per-channel slopes. Init reads the
 * record and resource, uploads the slopes and builds the kernel; Reshape binds the uploaded slopes
 * next to the current input and output. The member slope links the two calls: Reshape fails while
 * it is empty and does not upload it again.
 */
#include "gpu_runtime/opencl_prelu_layer_acc.h"

namespace mirava {
namespace dvx {

Status OpenCLPReluLayerAcc::Init(Context* context_in,
                                 LayerParam* param_in,
                                 LayerResource* resource_in,
                                 const std::vector<Blob*>& inputs,
                                 const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  run_3d_ndrange = false;
  op_name = "PRelu";
  // Without an input the count falls back to 1 instead of indexing an empty list.
  const int channels = inputs.empty() ? 1 : DimsUtils::GetDim(inputs[0]->GetDescriptor().dims, 1);
  auto* prelu_param = dynamic_cast<PReluLayerParam*>(param_in);
  if (prelu_param == nullptr) {
    DVX_LOGE("PReluLayerParam is null!\n");
    return Status(kErrLayerParamNull, "PReluLayerParam is null");
  }
  // Any non-zero value selects one slope for all channels; the upload below needs to know this to
  // read the handle properly.
  channel_shared = prelu_param->channel_shared != 0;
  auto* prelu_resource = dynamic_cast<PReluLayerResource*>(resource_in);
  if (prelu_resource == nullptr) {
    DVX_LOGE("PReluLayerResource is null!\n");
    return Status(kErrLayerParamNull, "PReluLayerResource is null");
  }
  // Fills the member slope. A failure returns before the kernel is built.
  status = UploadChannelParams(prelu_resource->slope_handle, slope, channels, true, channel_shared);
  if (!status.IsOk())
    return status;
  status = CreateExecuteUnit(execute_units[0], "prelu", "PRelu", build_options);
  if (!status.IsOk()) {
    DVX_LOGE("create execute unit failed!\n");
    return status;
  }
  return Status();
}

Status OpenCLPReluLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                    const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Reshape(inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  // The slope test also catches a Reshape after an Init that stopped before the upload.
  if (inputs.empty() || outputs.empty() || !slope)
    return Status(kErrParam, "prelu acc needs one input, one output and its slopes");
  OpenCLExecuteUnit& unit = execute_units[0];
  const DimsVector& dims = outputs[0]->GetDescriptor().dims;
  // Continues after the arguments the work-size helper has already set.
  cl_uint index = static_cast<cl_uint>(SetExecuteUnit2DWorkSize(unit, dims));
  const cl_int width = DimsUtils::GetDim(dims, 3);
  clSetKernelArg(unit.kernel(), index++, sizeof(cl_mem), inputs[0]->GetMemoryRef().base);
  clSetKernelArg(unit.kernel(), index++, sizeof(cl_int), &width);
  // clSetKernelArg wants the address of the cl_mem handle, which slot() supplies, not the handle
  // itself.
  clSetKernelArg(unit.kernel(), index++, sizeof(cl_mem), slope->slot());
  clSetKernelArg(unit.kernel(), index, sizeof(cl_mem), outputs[0]->GetMemoryRef().base);
  return Status();
}

std::shared_ptr<LayerAcc> CreateOpenCLPReluLayerAcc() {
  return std::make_shared<OpenCLPReluLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
