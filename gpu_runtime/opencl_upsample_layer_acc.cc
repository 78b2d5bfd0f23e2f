/*
 * Chooses a resize kernel once in Init and binds sizes, images and scales to it on each Reshape.
 * The interpolation mode and corner alignment decide both the kernel name and the scale formula,
 * so the two choices have to agree. The run_3d_ndrange flag likewise has to hold the same value in
 * Init and Reshape, because the 2-D and GS3D kernels are given different argument lists.
 */
#include "gpu_runtime/opencl_upsample_layer_acc.h"

#include <string>

#include "gpu_runtime/layer_param.h"

namespace mirava {
namespace dvx {

namespace {

// The cast gives null both for a missing record and for one of another type, so callers need a
// single check.
const UpsampleLayerParam* UpsampleParam(LayerParam* param) {
  return dynamic_cast<const UpsampleLayerParam*>(param);
}

Status MissingParam() {
  DVX_LOGE("upsample acc has no UpsampleLayerParam\n");
  return Status(kErrLayerParamNull, "upsample acc has no UpsampleLayerParam");
}

void SetArg(OpenCLExecuteUnit& unit, int index, size_t size, const void* value) {
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), size, value);
}

}  // namespace

uint32_t OpenCLUpsampleLayerAcc::LocalBlocks3D(uint32_t max_group_size,
                                               int gpu_type,
                                               uint32_t compute_units,
                                               uint32_t channel_blocks) {
  // The group is {4, L, 4}, so 16 items are spent per unit of L: a limit of 256 gives 16, and a
  // limit of 8 gives 0.
  uint32_t blocks = max_group_size / 16;
  if (blocks == 0)
    return 0;
  // On Adreno, L is cut down to a divisor of both 4 * compute_units and the channel blocks. With L
  // = 16, 4 compute units and 6 channel blocks, Gcd(16, 16) = 16 and then Gcd(16, 6) = 2.
  if (gpu_type == kGpuAdreno)
    blocks = Gcd(Gcd(blocks, 4 * compute_units), channel_blocks);
  return blocks;
}

float OpenCLUpsampleLayerAcc::AxisScale(int mode, int align_corners, int in, int out) {
  // Nearest (mode 1) ignores align_corners. Resizing 4 to 8 gives 3 / 7, about 0.43, when aligned,
  // so output 7 lands on input 3; otherwise the step is 4 / 8 = 0.5.
  if ((mode == 2 || mode == 3) && align_corners != 0) {
    if (out <= 1)
      return 0.f;
    return static_cast<float>(in - 1) / static_cast<float>(out - 1);
  }
  return static_cast<float>(in) / static_cast<float>(out);
}

Status OpenCLUpsampleLayerAcc::Init(Context* context_in,
                                    LayerParam* param_in,
                                    LayerResource* resource_in,
                                    const std::vector<Blob*>& inputs,
                                    const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  op_name = "Upsample";
  // Reads the inherited param member rather than param_in, hence only after the base Init has
  // returned.
  const UpsampleLayerParam* upsample = UpsampleParam(param);
  if (upsample == nullptr)
    return MissingParam();
  std::string kernel;
  switch (upsample->mode) {
    case 1:
      kernel = "Nearest";
      break;
    case 2:
      kernel = upsample->align_corners != 0 ? "BilinearAlignCorners" : "Bilinear";
      break;
    case 3:
      kernel = upsample->align_corners != 0 ? "CubicAlignCorners" : "Cubic";
      break;
    default:
      DVX_LOGE("Not support Upsample type: %d\n", upsample->mode);
      return Status(kErrOpenCLAccInit, "invalid upsample mode");
  }
  // The suffix goes last: mode 2 with aligned corners in 3-D yields "BilinearAlignCornersGS3D".
  if (run_3d_ndrange)
    kernel += "GS3D";
  status = CreateExecuteUnit(execute_units[0], "upsample", kernel, build_options);
  if (!status.IsOk()) {
    DVX_LOGE("create execute unit failed!\n");
    return status;
  }
  return Status();
}

Status OpenCLUpsampleLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                       const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Reshape(inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  const UpsampleLayerParam* upsample = UpsampleParam(param);
  if (upsample == nullptr)
    return MissingParam();
  if (inputs.empty() || outputs.empty())
    return Status(kErrParam, "upsample acc needs one input and one output");
  const DimsVector& in_dims = inputs[0]->GetDescriptor().dims;
  const DimsVector& out_dims = outputs[0]->GetDescriptor().dims;
  const int batch = DimsUtils::GetDim(in_dims, 0);
  const int channels = DimsUtils::GetDim(in_dims, 1);
  const int in_h = DimsUtils::GetDim(in_dims, 2);
  const int in_w = DimsUtils::GetDim(in_dims, 3);
  const int out_h = DimsUtils::GetDim(out_dims, 2);
  const int out_w = DimsUtils::GetDim(out_dims, 3);
  const float height_scale = AxisScale(upsample->mode, upsample->align_corners, in_h, out_h);
  const float width_scale = AxisScale(upsample->mode, upsample->align_corners, in_w, out_w);

  OpenCLExecuteUnit& unit = execute_units[0];
  int n = 0;
  if (!run_3d_ndrange) {
    n = SetExecuteUnit2DWorkSize(unit, out_dims);
  } else {
    // Channels are packed four to a block and rounded up, so 5 channels take 2 blocks.
    const uint32_t blocks = static_cast<uint32_t>((channels + 3) / 4);
    // Batches are stacked along the height: batch 2 with output height 8 gives a third entry of
    // 16.
    unit.global_work_size = {static_cast<uint32_t>(out_w), blocks,
                             static_cast<uint32_t>(batch * out_h)};
    OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
    const uint32_t compute_units = runtime != nullptr ? runtime->GetComputeUnits() : 0;
    const uint32_t local_blocks =
        LocalBlocks3D(unit.workgroup_size_max, gpu_type, compute_units, blocks);
    // Below 16 work items per group no {4, L, 4} fits: the driver chooses.
    unit.local_work_size.clear();
    // The list was emptied first, so a group set by an earlier Reshape does not linger when L is
    // 0.
    if (local_blocks != 0)
      unit.local_work_size = {4, local_blocks, 4};
    for (int i = 0; i < 3; ++i)
      SetArg(unit, i, sizeof(uint32_t), &unit.global_work_size[static_cast<size_t>(i)]);
    n = 3;
  }
  // From here the order has to match the kernel's parameters; n starts after the work-size
  // arguments, which is 3 in the 3-D case. Passing addresses of locals is fine because
  // clSetKernelArg copies the values.
  SetArg(unit, n++, sizeof(cl_mem), inputs[0]->GetMemoryRef().base);
  SetArg(unit, n++, sizeof(cl_mem), outputs[0]->GetMemoryRef().base);
  SetArg(unit, n++, sizeof(float), &height_scale);
  SetArg(unit, n++, sizeof(float), &width_scale);
  SetArg(unit, n++, sizeof(int), &in_h);
  SetArg(unit, n++, sizeof(int), &in_w);
  SetArg(unit, n++, sizeof(int), &out_h);
  // The 3-D kernels already receive the output width as argument 0, the first global size entry.
  if (!run_3d_ndrange)
    SetArg(unit, n, sizeof(int), &out_w);
  return Status();
}

std::shared_ptr<LayerAcc> CreateOpenCLUpsampleLayerAcc() {
  return std::make_shared<OpenCLUpsampleLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
