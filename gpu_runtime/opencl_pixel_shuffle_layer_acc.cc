/*
 * Binds a single kernel to one input and one output image for a depth-to-space step. Init hands
 * the program and kernel names to the one-kernel base, and Reshape fills the unit that results.
 * Reshape gets the typed record, checks its factor, takes the work size from the output and binds
 * the remaining arguments in sequence. The class keeps no state of its own, so Init must come
 * first and each Reshape works from the current dims and record.
 */
#include "gpu_runtime/opencl_pixel_shuffle_layer_acc.h"

#include "gpu_runtime/dims_utils.h"
#include "gpu_runtime/layer_param.h"

namespace mirava {
namespace dvx {

namespace {

// clSetKernelArg copies the bytes during the call, so the address of a by-value parameter is good
// enough.
void SetIntArg(OpenCLExecuteUnit& unit, int index, int value) {
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(int), &value);
}

}  // namespace

Status OpenCLPixelShuffleLayerAcc::Init(Context* context_in,
                                        LayerParam* param_in,
                                        LayerResource* resource_in,
                                        const std::vector<Blob*>& inputs,
                                        const std::vector<Blob*>& outputs) {
  return InitKernel(context_in, param_in, resource_in, inputs, outputs, false, "PixelShuffle",
                    "pixel_shuffle", "PixelShuffle");
}

Status OpenCLPixelShuffleLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                           const std::vector<Blob*>& outputs) {
  Status status;
  // Failure comes back as null with the reason in status, so test the pointer before touching the
  // blobs or the record.
  auto* shuffle =
      ReshapeRecord(inputs, outputs, "pixel shuffle acc needs one input and one output", &status);
  if (shuffle == nullptr)
    return status;
  const DimsVector& out = outputs[0]->GetDescriptor().dims;
  const DimsVector& in = inputs[0]->GetDescriptor().dims;
  // The kernel divides by the factor.
  const int factor = shuffle->upscale_factor;
  if (factor < 1)
    return Status(kErrParam, "pixel shuffle upscale_factor below 1");
  OpenCLExecuteUnit& unit = execute_units[0];
  // The helper returns the first free argument index; the arguments below count on from it, so
  // their order must not change.
  int next = SetExecuteUnit2DWorkSize(unit, out);
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(next++), sizeof(cl_mem),
                 inputs[0]->GetMemoryRef().base);
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(next++), sizeof(cl_mem),
                 outputs[0]->GetMemoryRef().base);
  SetIntArg(unit, next++, DimsUtils::GetDim(out, 2));
  SetIntArg(unit, next++, DimsUtils::GetDim(out, 3));
  SetIntArg(unit, next++, DimsUtils::GetDim(in, 2));
  SetIntArg(unit, next++, DimsUtils::GetDim(in, 3));
  SetIntArg(unit, next++, factor);
  SetIntArg(unit, next, factor * factor);
  return Status();
}

std::shared_ptr<LayerAcc> CreateOpenCLPixelShuffleLayerAcc() {
  return std::make_shared<OpenCLPixelShuffleLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
