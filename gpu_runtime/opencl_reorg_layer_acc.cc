/*
 * Rearranges pixels between the spatial and channel axes by way of two linear buffers. Init copies
 * the settings out of the record and builds the three units in running order. Reshape validates
 * the dims, allocates the buffers and binds them so that each unit reads what the one before it
 * wrote. The buffers are members because the kernels use them after Reshape has returned.
 */
#include "gpu_runtime/opencl_reorg_layer_acc.h"
#include "gpu_runtime/opencl_device_memory.h"

#include "gpu_runtime/dims_utils.h"
#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/opencl_runtime.h"

namespace mirava {
namespace dvx {

namespace {

// address points to a cl_mem handle, whose bytes are copied into the argument.
void SetMemArg(OpenCLExecuteUnit& unit, int index, const void* address) {
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(cl_mem), address);
}

void SetIntArg(OpenCLExecuteUnit& unit, int index, int value) {
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(int), &value);
}

}  // namespace

Status OpenCLReorgLayerAcc::Init(Context* context_in,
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
  op_name = "Reorg";
  auto* reorg = dynamic_cast<ReorgLayerParam*>(param);
  if (reorg == nullptr) {
    DVX_LOGE("ReorgLayerParam is null!\n");
    return Status(kErrLayerParamNull, "ReorgLayerParam is null");
  }
  // Reduced to 0 or 1 because the kernel receives it as an int. These three settings are copied,
  // so a later change to the record takes effect only at the next Init.
  forward_ = reorg->forward ? 1 : 0;
  stride_ = reorg->stride;
  mode_ = reorg->mode;
  execute_units.resize(3);
  // The array order is the order of the units, and Reshape addresses them by these positions: 0
  // unpacks, 1 reorganises, 2 packs.
  const struct {
    const char* program;
    const char* kernel;
  } kUnits[] = {{"image_to_buffer", "ImageToNCHWBufferFLOAT"},
                {"reorg", "Reorg"},
                {"buffer_to_image", "NCHWBufferToImageFLOAT"}};
  for (int i = 0; i < 3; ++i) {
    status =
        CreateExecuteUnit(execute_units[i], kUnits[i].program, kUnits[i].kernel, build_options);
    if (!status.IsOk())
      return status;
  }
  return Status();
}

Status OpenCLReorgLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                    const std::vector<Blob*>& outputs) {
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  Status status = OpenCLLayerAcc::Reshape(inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  if (inputs.empty() || outputs.empty() || execute_units.size() != 3)
    return Status(kErrParam, "reorg acc needs one input, one output and its three units");
  const DimsVector in = inputs[0]->GetDescriptor().dims;
  const DimsVector out = outputs[0]->GetDescriptor().dims;
  // The reorganisation reads and writes both buffers over the full count:
  // sides of different sizes would take it outside them, a stride below 1
  // or fewer channels than stride² on the channel-rich side would make the
  // kernel divide by zero, and a channel count there that is not a multiple
  // of stride² rounds the other side's channels down, so the last indexes
  // land past the buffers.
  const DimsVector& side = forward_ != 0 ? in : out;
  const int count = DimsUtils::Count(in);
  const int rich_channels = DimsUtils::GetDim(side, 1);
  // The stride test comes first so that the remainder cannot divide by zero, and a negative count
  // is refused before it is cast to an unsigned size. With stride 2, 64 x 26 x 26 against 16 x 52
  // x 52 passes, both holding 43264 values; 66 channels would leave a remainder of 2 and be
  // refused.
  if (stride_ < 1 || count < 0 || count != DimsUtils::Count(out) ||
      rich_channels < stride_ * stride_ || rich_channels % (stride_ * stride_) != 0)
    return Status(kErrParam, "reorg input and output dims do not match the stride");
  // The kernels' FLOAT: float in full precision and in a forced-float build.
  const bool full = (runtime != nullptr && runtime->GetPrecision() == 1) ||
                    build_options.count("-DFORCE_FP32") != 0;
  // 43264 values take 173056 bytes as floats and 86528 as halves.
  const size_t element_bytes = full ? 4 : 2;
  const size_t bytes = static_cast<size_t>(count) * element_bytes;
  cl_int error = CL_SUCCESS;
  // Both buffers are made in locals first, so a failure leaves the members as they were. The
  // second is tried only if the first exists, which keeps the first error code for the log.
  std::shared_ptr<cl_mem> source =
      CreateSharedBuffer(RuntimeContext(runtime), CL_MEM_READ_WRITE, bytes, &error);
  std::shared_ptr<cl_mem> result =
      source ? CreateSharedBuffer(RuntimeContext(runtime), CL_MEM_READ_WRITE, bytes, &error)
             : nullptr;
  if (!source || !result) {
    DVX_LOGE("OpenCL ERROR CODE : %d \n", static_cast<int>(error));
    return Status(kErrOpenCLMalloc, "OpenCL malloc memory failed");
  }
  // Assigning drops this object's hold on the buffers of the previous shape.
  source_buffer_ = source;
  result_buffer_ = result;

  OpenCLExecuteUnit& unpack = execute_units[0];
  // After the helper's own arguments come the buffer, then height, width and channels, then the
  // image. The pack unit below uses the same layout with the output's dims.
  int next = SetExecuteUnit2DWorkSize(unpack, in);
  SetMemArg(unpack, next, source_buffer_.get());
  SetIntArg(unpack, next + 1, DimsUtils::GetDim(in, 2));
  SetIntArg(unpack, next + 2, DimsUtils::GetDim(in, 3));
  SetIntArg(unpack, next + 3, DimsUtils::GetDim(in, 1));
  SetMemArg(unpack, next + 4, inputs[0]->GetMemoryRef().base);

  OpenCLExecuteUnit& reorg = execute_units[1];
  // One work item per value, in a single dimension.
  reorg.global_work_size = {static_cast<uint32_t>(count)};
  reorg.local_work_size = {reorg.workgroup_size_max};
  SetIntArg(reorg, 0, count);
  SetMemArg(reorg, 1, source_buffer_.get());
  SetMemArg(reorg, 2, result_buffer_.get());
  // The dims go in from width to batch, and they are those of the channel-rich side in both
  // directions, so the kernel sees one convention whichever way the data moves.
  SetIntArg(reorg, 3, DimsUtils::GetDim(side, 3));
  SetIntArg(reorg, 4, DimsUtils::GetDim(side, 2));
  SetIntArg(reorg, 5, DimsUtils::GetDim(side, 1));
  SetIntArg(reorg, 6, DimsUtils::GetDim(side, 0));
  SetIntArg(reorg, 7, stride_);
  SetIntArg(reorg, 8, stride_ * stride_);
  SetIntArg(reorg, 9, forward_);
  SetIntArg(reorg, 10, mode_);

  OpenCLExecuteUnit& pack = execute_units[2];
  next = SetExecuteUnit2DWorkSize(pack, out);
  // Reads the buffer the reorganisation wrote; binding source_buffer_ here would bypass that step.
  SetMemArg(pack, next, result_buffer_.get());
  SetIntArg(pack, next + 1, DimsUtils::GetDim(out, 2));
  SetIntArg(pack, next + 2, DimsUtils::GetDim(out, 3));
  SetIntArg(pack, next + 3, DimsUtils::GetDim(out, 1));
  SetMemArg(pack, next + 4, outputs[0]->GetMemoryRef().base);
  return Status();
}

std::shared_ptr<LayerAcc> CreateOpenCLReorgLayerAcc() {
  return std::make_shared<OpenCLReorgLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
