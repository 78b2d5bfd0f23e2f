/*
 * Picks and configures the single kernel that runs a pointwise convolution. Init settles a set of
 * variant flags, and these decide the program and kernel names and the filter's memory form, then
 * in Reshape the global size, the local size and the argument list. Reshape reads the flags
 * without changing them and works in a fixed order: global size, local size, arguments, tuning.
 */
#include "gpu_runtime/opencl_conv_1x1_layer_acc.h"

#include <algorithm>
#include <string>

namespace mirava {
namespace dvx {

namespace {

int UpDiv(int a, int b) {
  return (a + b - 1) / b;
}

}  // namespace

bool OpenCLConv1x1LayerAcc::Accepts(const LayerParam* param,
                                    const std::vector<Blob*>&,
                                    const std::vector<Blob*>&) {
  const auto* conv = dynamic_cast<const ConvLayerParam*>(param);
  if (conv == nullptr)
    return false;
  // The vectors must match in length as well as in value, so a pads vector with two zeros is
  // refused.
  return conv->group == 1 && conv->kernels == std::vector<int32_t>{1, 1} &&
         conv->dilations == std::vector<int32_t>{1, 1} &&
         conv->pads == std::vector<int32_t>{0, 0, 0, 0};
}

Status OpenCLConv1x1LayerAcc::Init(Context* context_in,
                                   LayerParam* param_in,
                                   LayerResource* resource_in,
                                   const std::vector<Blob*>& inputs,
                                   const std::vector<Blob*>& outputs) {
  // Set before the base Init, which tests conv_kind when it decides on run_3d_ndrange.
  conv_kind = kConvOneByOne;
  op_name = "Conv_1x1";
  Status status = OpenCLConvBaseLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  stride_one = stride_x == 1 && stride_y == 1;
  // Must be settled before UploadConvResource, which puts the filter in a buffer or an image by
  // this flag; the _MIX names below follow the same flag.
  use_buffer = stride_one && !run_3d_ndrange && (gpu_type == kGpuMaliT || gpu_type == kGpuMaliG);
  status = UploadConvResource(resource_in);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }

  std::string program = "convolution_1x1";
  std::string kernel = "Conv2D1x1";
  if (run_3d_ndrange) {
    program = "convolution_1x1_gws_3d";
    kernel = "Conv2D1x1GS3D";
  }
  if (stride_one)
    kernel += "_S1";
  if (use_buffer) {
    program += "_mix";
    kernel += "_MIX";
  }
  const DimsVector& out = outputs[0]->GetDescriptor().dims;
  const int n = DimsUtils::GetDim(out, 0);
  const int c = DimsUtils::GetDim(out, 1);
  const int h = DimsUtils::GetDim(out, 2);
  const int w = DimsUtils::GetDim(out, 3);
  if (!run_3d_ndrange && stride_one) {
    const int units = static_cast<int>(OpenCLRuntime::GetInstance()->GetComputeUnits());
    // Integer division: 8x8 pixels with 32 channels on 4 units give 64 * 8 / 4 = 128, which
    // qualifies.
    if (use_buffer && units > 0 && n * h * w * UpDiv(c, 4) / units <= 255) {
      width_block_one = true;
      kernel += "_WB1";
      // More than 508 channels means at least 128 input channel blocks.
      if (h * w < 10 && input_channel > 508) {
        local_reduction = true;
        kernel += "_Local";
      }
    }
  }
  if (run_3d_ndrange && c > 4) {
    two_channel_blocks = true;
    kernel += "_CB2";
  }
  status = CreateExecuteUnit(execute_units[0], program, kernel, build_options);
  if (!status.IsOk()) {
    DVX_LOGE("create execute unit failed!\n");
    return status;
  }
  return Status();
}

Status OpenCLConv1x1LayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                      const std::vector<Blob*>& outputs) {
  Status ready = CheckReshapeReady(inputs, outputs);
  if (!ready.IsOk())
    return ready;
  const DimsVector& in = inputs[0]->GetDescriptor().dims;
  const DimsVector& out = outputs[0]->GetDescriptor().dims;
  const int cb_in = UpDiv(DimsUtils::GetDim(in, 1), 4);
  const int h_in = DimsUtils::GetDim(in, 2);
  const int w_in = DimsUtils::GetDim(in, 3);
  const int n = DimsUtils::GetDim(out, 0);
  const int cb = UpDiv(DimsUtils::GetDim(out, 1), 4);
  const int h = DimsUtils::GetDim(out, 2);
  const int w = DimsUtils::GetDim(out, 3);
  const int wb = UpDiv(w, 4);
  OpenCLExecuteUnit& unit = execute_units[0];
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();

  uint32_t slots = 1;  // P of the Local form
  // slots becomes the largest power of two within local memory, the group limit and cb_in: limits
  // of 2048, 256 and 130 give 128. It stays 1 when a limit is 0.
  if (local_reduction) {
    const uint64_t element = runtime->GetPrecision() == 1 ? 16 : 8;
    uint64_t e = unit.local_mem_size / element;
    e = std::min<uint64_t>({e, unit.workgroup_size_max, static_cast<uint64_t>(cb_in)});
    while (e > 0 && static_cast<uint64_t>(slots) * 2 <= e)
      slots *= 2;
  }
  auto u = [](int value) { return static_cast<uint32_t>(value); };
  // local_reduction is tested before width_block_one because it is set only together with it. Its
  // first extent is a multiple of slots, so groups of {slots, 1} divide it evenly.
  if (run_3d_ndrange)
    unit.global_work_size = {two_channel_blocks ? u(UpDiv(DimsUtils::GetDim(out, 1), 8)) : u(cb),
                             u(wb), u(n * h)};
  else if (local_reduction)
    unit.global_work_size = {u(cb) * slots * u(w), u(n * h)};
  else if (width_block_one)
    unit.global_work_size = {u(w * cb), u(n * h)};
  else
    unit.global_work_size = {u(wb * cb), u(n * h)};

  if (run_3d_ndrange)
    unit.local_work_size = Conv1x1LocalSize3D(this, unit.global_work_size, unit.workgroup_size_max);
  else if (local_reduction)
    unit.local_work_size = {slots, 1};
  else
    unit.local_work_size =
        ConvLocalSize2D(this, unit.global_work_size, unit.workgroup_size_max, unit.granularity);

  // Reads global_work_size, so the sizes come first. The optional arguments below follow the same
  // flags as the kernel name; their order is the kernel's parameter order.
  int index = SetLeadingArgs(unit, inputs, outputs);
  SetKernelArg(unit, index++, cl_int2{{w_in, h_in}});
  SetKernelArg(unit, index++, cb_in);
  // With CB2 the first extent counts pairs, and 3 pairs may be 5 or 6 blocks, so cb is passed too.
  if (two_channel_blocks)
    SetKernelArg(unit, index++, cb);
  if (!stride_one) {
    SetKernelArg(unit, index++, cl_int2{{w, h}});
    SetKernelArg(unit, index++, cl_int2{{stride_x, stride_y}});
  }
  if (!width_block_one)
    SetKernelArg(unit, index++, wb);
  if (local_reduction) {
    SetKernelArg(unit, index++, UpDiv(cb_in, static_cast<int>(slots)));
    const size_t element = runtime->GetPrecision() == 1 ? 16 : 8;
    // A null value with a size reserves local memory, here one element per work item of the group.
    clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index++), slots * element, nullptr);
  }
  SetKernelArg(unit, index++, activation_type);
  SetKernelArg(unit, index++, activation_alpha);

  // The Local form is not tuned: its group size is tied to the global size, the round count and
  // the local memory set above.
  if (!local_reduction && context->IsTuneEnabled())
    unit.local_work_size = LocalTune(unit, context, ConvTuneKey(unit));
  return Status();
}

}  // namespace dvx
}  // namespace mirava
