/*
 * Prepares one OpenCL kernel run for a general 2-D convolution. Init settles the form of the run
 * (3-D or 2-D range, image or buffer weights, one or two output blocks a work item), uploads the
 * weights to suit it and builds the kernel into execute_units[0]. Reshape turns the current blob
 * shapes into work sizes and positional arguments for that same unit. The two share run_3d_ndrange
 * and two_channel_blocks, so Init must succeed before Reshape, and a change to the kernel choice
 * has to be matched in the argument list.
 */
#include "gpu_runtime/opencl_conv_common_layer_acc.h"

#include <string>

#include "gpu_runtime/dims_utils.h"
#include "gpu_runtime/layer_param.h"

namespace mirava {
namespace dvx {

namespace {

constexpr char kUnoptimizedConvFlag[] = "opencl_use_unoptimized_conv";
// Channel-block pixels above which the 2-D kernel computes two output
// blocks a work item.
constexpr int64_t kTwoBlocksMinWork = 4096;

// Division rounded up, for a non-negative value and a positive divisor: 17 channels in blocks of 4
// give (17 + 3) / 4 = 5 blocks, and 0 gives 0.
int UpDiv(int value, int divisor) {
  return (value + divisor - 1) / divisor;
}

}  // namespace

bool OpenCLConvCommonLayerAcc::Accepts(const LayerParam* param,
                                       const std::vector<Blob*>&,
                                       const std::vector<Blob*>&) {
  // Another record than a convolution's is the base Init's to refuse.
  return param != nullptr;
}

Status OpenCLConvCommonLayerAcc::Init(Context* context_in,
                                      LayerParam* param_in,
                                      LayerResource* resource_in,
                                      const std::vector<Blob*>& inputs,
                                      const std::vector<Blob*>& outputs) {
  // Set ahead of the base Init, whose choice of the run form depends on the convolution kind.
  conv_kind = kConvGeneral;
  Status status = OpenCLConvBaseLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  op_name = "Conv_" + std::to_string(kernel_x) + "x" + std::to_string(kernel_y);

  // The presence of the key is enough; the value stored under it is not read.
  const bool unoptimized = param_in->extra_flags.count(kUnoptimizedConvFlag) != 0;
  if (unoptimized)
    run_3d_ndrange = false;
  // This has to be settled before UploadConvResource, because the weights must be stored in the
  // form that the program picked further down reads.
  if (!unoptimized && !run_3d_ndrange && (gpu_type == kGpuMaliT || gpu_type == kGpuMaliG))
    use_buffer = true;

  status = UploadConvResource(resource_in);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }

  const DimsVector& out = output_dims;
  const int channels = DimsUtils::GetDim(out, 1);
  std::string program_name;
  std::string kernel_name;
  if (run_3d_ndrange) {
    program_name = "convolution_gws_3d";
    kernel_name = "Conv2DGS3D";
    two_channel_blocks = channels > 4;
  } else {
    program_name = use_buffer ? "convolution_mix" : "convolution";
    kernel_name = use_buffer ? "Conv2D_MIX" : "Conv2D";
    // The cast comes first so that the whole product is computed in 64 bits. With batch 1 at
    // 32x32, 16 channels give 4 * 32 * 32 = 4096, which is not above the limit, so a work item
    // keeps one block; 20 channels give 5 * 1024 = 5120 and switch to two.
    const int64_t work = static_cast<int64_t>(UpDiv(channels, 4)) * DimsUtils::GetDim(out, 0) *
                         DimsUtils::GetDim(out, 2) * DimsUtils::GetDim(out, 3);
    two_channel_blocks = channels > 4 && work > kTwoBlocksMinWork;
  }
  if (two_channel_blocks)
    kernel_name += "_CB2";
  // Comes after the suffix step so that it can undo a two-block choice. Name and
  // two_channel_blocks change together, since Reshape derives the slice count and the argument
  // list from the member.
  if (unoptimized) {
    kernel_name = "Conv2D";
    two_channel_blocks = false;
  }

  status = CreateExecuteUnit(execute_units[0], program_name, kernel_name, build_options);
  if (!status.IsOk()) {
    DVX_LOGE("create execute unit failed!\n");
    return status;
  }
  return Status();
}

// Resizes the run for the current shapes but keeps the kernel built by Init, even when a new
// output size falls on the other side of the two-block limit.
Status OpenCLConvCommonLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                         const std::vector<Blob*>& outputs) {
  Status ready = CheckReshapeReady(inputs, outputs);
  if (!ready.IsOk())
    return ready;
  const DimsVector& in = inputs[0]->GetDescriptor().dims;
  const DimsVector& out = outputs[0]->GetDescriptor().dims;
  const int in_channels = DimsUtils::GetDim(in, 1);
  const int in_h = DimsUtils::GetDim(in, 2);
  const int in_w = DimsUtils::GetDim(in, 3);
  const int batch = DimsUtils::GetDim(out, 0);
  const int channels = DimsUtils::GetDim(out, 1);
  const int out_h = DimsUtils::GetDim(out, 2);
  const int out_w = DimsUtils::GetDim(out, 3);
  const int in_blocks = UpDiv(in_channels, 4);
  const int blocks = UpDiv(channels, 4);
  const int width_blocks = UpDiv(out_w, 4);
  // A CB2 work item covers a slice of two output blocks.
  const int slices = two_channel_blocks ? UpDiv(channels, 8) : blocks;

  OpenCLExecuteUnit& unit = execute_units[0];
  if (run_3d_ndrange) {
    // For a 1x20x15x10 output in the two-block form, slices is UpDiv(20, 8) = 3 and width_blocks
    // is UpDiv(10, 4) = 3, so the global size is {3, 3, 15}. Batches are stacked along the height.
    unit.global_work_size = {static_cast<uint32_t>(slices), static_cast<uint32_t>(width_blocks),
                             static_cast<uint32_t>(batch * out_h)};
    unit.local_work_size =
        kernel_x == 3 && kernel_y == 3
            ? ConvLocalSize3DKernel3x3(this, unit.global_work_size, unit.workgroup_size_max)
            : ConvLocalSize3DGeneral(this, unit.global_work_size,
                                     static_cast<uint32_t>(kernel_x * kernel_y),
                                     unit.workgroup_size_max);
  } else {
    // The 2-D form folds slices and width into the first dimension: the same output gives {9, 15}.
    unit.global_work_size = {static_cast<uint32_t>(width_blocks * slices),
                             static_cast<uint32_t>(batch * out_h)};
    unit.local_work_size = Default2DLocalWorkSize(unit);
  }

  // Arguments are positional. SetLeadingArgs returns the next free index, and each later call
  // takes one, so the order here must match the kernel's parameter list.
  int index = SetLeadingArgs(unit, inputs, outputs);
  SetKernelArg(unit, index++, cl_int2{{in_w, in_h}});
  SetKernelArg(unit, index++, in_blocks);
  // The block count cannot be recovered from the slices: 20 channels make 5 blocks in 3 slices,
  // and the last slice holds a single block. This argument and the kernel area below exist in the
  // two-block form alone and shift the ones after them.
  if (two_channel_blocks)
    SetKernelArg(unit, index++, blocks);
  SetKernelArg(unit, index++, cl_int2{{out_w, out_h}});
  SetKernelArg(unit, index++, cl_int2{{kernel_x, kernel_y}});
  SetKernelArg(unit, index++, cl_int2{{stride_x, stride_y}});
  SetKernelArg(unit, index++, cl_int2{{pad_x, pad_y}});
  SetKernelArg(unit, index++, cl_int2{{dilation_x, dilation_y}});
  if (two_channel_blocks)
    SetKernelArg(unit, index++, kernel_x * kernel_y);
  SetKernelArg(unit, index++, width_blocks);
  SetKernelArg(unit, index++, activation_type);
  SetKernelArg(unit, index++, activation_alpha);

  // Tuning comes last because it takes the unit with its sizes and arguments in place; its result
  // replaces the local size computed above.
  if (context->IsTuneEnabled())
    unit.local_work_size = LocalTune(unit, context, ConvTuneKey(unit));
  return Status();
}

std::shared_ptr<OpenCLConvCommonLayerAcc> CreateOpenCLConvCommonLayerAcc() {
  return std::make_shared<OpenCLConvCommonLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
