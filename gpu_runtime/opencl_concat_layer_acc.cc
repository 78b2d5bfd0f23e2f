/*
 * Joins image blobs along one axis with OpenCL kernels that are chosen once and given new
 * arguments at each reshape. Init checks the axis, settles on one scheme and builds its execute
 * units in a fixed order; Reshape indexes the units by that order, so Init must have succeeded
 * first. For outputs of five or more dims, Reshape also builds 4-D views, and Forward runs the
 * input reshapes before the base class's Forward and the output reshape after it. The member axis
 * is already mapped to those views and drives all offsets, while the view calculation goes back to
 * the layer parameter's axis.
 */
#include "gpu_runtime/opencl_concat_layer_acc.h"

#include <cstdint>
#include <string>

#include "gpu_runtime/opencl_device_memory.h"
#include "gpu_runtime/opencl_runtime.h"

namespace mirava {
namespace dvx {

namespace {

constexpr char kReshapeAccNull[] = "reshape layer acc in Concat is null";

// Rounds the quotient up for a non-negative x and positive y: 6 channels need UpDiv(6, 4) = 9 / 4
// = 2 pixels.
int UpDiv(int x, int y) {
  return (x + y - 1) / y;
}

// The product is kept in 64 bits so that large dims do not overflow int before the byte size is
// computed. Empty dims give 1, and a zero dim gives 0.
int64_t ElementCount(const DimsVector& dims) {
  int64_t count = 1;
  for (int dim : dims)
    count *= dim;
  return count;
}

// A read-write buffer of `bytes`; null (error logged) when creation fails.
std::shared_ptr<cl_mem> CreateSharedBuffer(uint64_t bytes) {
  // Starting from an error value means the log shows a failure code even if the creation returns
  // null without writing one.
  cl_int error = CL_INVALID_CONTEXT;
  std::shared_ptr<cl_mem> buffer = dvx::CreateSharedBuffer(
      RuntimeContext(OpenCLRuntime::GetInstance()), CL_MEM_READ_WRITE, bytes, &error);
  if (!buffer)
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
  return buffer;
}

// The NHC4W4 image of 4-D dims in the runtime's precision; null (error
// logged) when creation fails.
std::shared_ptr<cl_mem> CreateSharedImage(const DimsVector& dims) {
  cl_int error = CL_INVALID_CONTEXT;
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  // Each group of four channels is a block W pixels wide, and the batches are stacked vertically.
  // Dims {1, 6, 10, 20} give a width of 20 * 2 = 40 and a height of 1 * 10 = 10. The factors are
  // widened before multiplying, so the product is not formed in int.
  const size_t width = static_cast<size_t>(DimsUtils::GetDim(dims, 3)) *
                       static_cast<size_t>(UpDiv(DimsUtils::GetDim(dims, 1), 4));
  const size_t height = static_cast<size_t>(DimsUtils::GetDim(dims, 0)) *
                        static_cast<size_t>(DimsUtils::GetDim(dims, 2));
  // The channel type has to follow the runtime's precision: 32-bit floats when it is 1, half
  // floats otherwise.
  cl_mem mem = CreateRgbaImage2D(runtime, CL_MEM_READ_WRITE,
                                 runtime->GetPrecision() == 1 ? CL_FLOAT : CL_HALF_FLOAT, width,
                                 height, &error);
  // Either sign of failure counts, and a handle that came back together with an error is released
  // here because no owner has been made for it yet.
  if (error != CL_SUCCESS || mem == nullptr) {
    if (mem != nullptr)
      clReleaseMemObject(mem);
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
    return nullptr;
  }
  return ShareMem(mem);
}

// The slot is the address of a cl_mem, not the handle itself. clSetKernelArg copies the handle out
// during the call, so a blob that later gets other memory needs its arguments set again.
void SetMemArg(OpenCLExecuteUnit& unit, int index, const void* slot) {
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(cl_mem), slot);
}

void SetIntArg(OpenCLExecuteUnit& unit, int index, int value) {
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(int), &value);
}

// The pair must be passed as one cl_int2, since OpenCL checks the argument size against the
// kernel's parameter type. Callers give width first, then height.
void SetInt2Arg(OpenCLExecuteUnit& unit, int index, int x, int y) {
  const cl_int2 value = {{x, y}};
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(value), &value);
}

// The array reference makes the compiler insist on exactly four values, which callers pass in N,
// C, H, W order.
void SetInt4Arg(OpenCLExecuteUnit& unit, int index, const int (&v)[4]) {
  const cl_int4 value = {{v[0], v[1], v[2], v[3]}};
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(value), &value);
}

// (N, C, H, W) of a blob, 1 for a missing dim.
void Nchw(const Blob* blob, int (&out)[4]) {
  const DimsVector& dims = blob->GetDescriptor().dims;
  for (int i = 0; i < 4; ++i)
    out[i] = DimsUtils::GetDim(dims, i);
}

Status MallocFailed() {
  return Status(kErrOpenCLMalloc, "OpenCL malloc memory failed");
}

}  // namespace

OpenCLConcatLayerAcc::~OpenCLConcatLayerAcc() = default;

Status OpenCLConcatLayerAcc::Init(Context* context_in,
                                  LayerParam* param_in,
                                  LayerResource* resource_in,
                                  const std::vector<Blob*>& inputs,
                                  const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  op_name = "Concat";
  // The cast also yields null for a null parameter, so both a missing and a mistyped parameter end
  // here.
  auto* concat_param = dynamic_cast<ConcatLayerParam*>(param_in);
  if (concat_param == nullptr) {
    DVX_LOGE("Error: param is nil\n");
    return Status(kErrParam, "Error: param is nil");
  }
  if (inputs.empty() || outputs.empty())
    return Status(kErrParam, "concat acc needs inputs and one output");
  const int a = concat_param->axis;
  const int rank = static_cast<int>(outputs[0]->GetDescriptor().dims.size());
  // Negative axes are not counted from the end; they are refused like those past the last dim. The
  // rank is taken from the output.
  if (a < 0 || a >= rank) {
    DVX_LOGE("concat axis %d outside the %d dims of the output\n", a, rank);
    return Status(kErrParam, "concat axis out of range");
  }
  // With five or more dims the concat runs on a 4-D view whose dim 2 is the joined one, so axis 3
  // of a 5-D output becomes 2 here. Axis 0 stays 0 in every case, and up to four dims the axis is
  // used unchanged.
  axis = a == 0 ? 0 : (rank >= 5 ? 2 : a);
  use_reshape = rank >= 5;

  // Only a channel concat can be unaligned. Each input but the last must fill its final pixel, or
  // the next one would have to start inside it: channels 8 then 3 are aligned, 3 then 8 are not.
  // The last input is exempt because nothing follows it.
  channel_aligned = true;
  if (axis == 1 && inputs.size() > 1) {
    for (size_t i = 0; i + 1 < inputs.size(); ++i) {
      if (DimsUtils::GetDim(inputs[i]->GetDescriptor().dims, 1) % 4 != 0) {
        channel_aligned = false;
        break;
      }
    }
  }
  // The test uses the mapped axis, so a view of a higher-rank blob does not get here through its
  // own axis 1; it has axis 2 by now.
  if (axis == 1 && inputs.size() == 2) {
    if (!channel_aligned)
      concat_type = CONCAT_CHANNEL;
    else
      concat_type = gpu_type == kGpuAdreno ? CONCAT_CHANNEL_4X : CONCAT_IMAGE;
  } else {
    concat_type = channel_aligned ? CONCAT_IMAGE : CONCAT_BUFFER;
  }
  // This overrides whatever was picked above, so higher ranks use buffers even when their inputs
  // are aligned.
  if (use_reshape)
    concat_type = CONCAT_BUFFER;

  const size_t n = inputs.size();
  switch (concat_type) {
    case CONCAT_BUFFER:
      // Units 2i and 2i + 1 unpack and copy input i, and unit 2n packs the result. Two inputs
      // therefore give unpack 0, copy 0, unpack 1, copy 1, pack. ReshapeBufferConcat relies on
      // these positions, and each copy reads what the unit before it wrote.
      execute_units.resize(2 * n + 1);
      // The status in the loop condition stops building at the first failure, and that status is
      // what Init returns.
      for (size_t i = 0; i < n && status.IsOk(); ++i) {
        status =
            CreateExecuteUnit(execute_units[2 * i], "copy", "CopyImageToBuffer", build_options);
        if (status.IsOk())
          status = CreateExecuteUnit(execute_units[2 * i + 1], "copy", "CopyBuffer", build_options);
      }
      if (status.IsOk())
        status =
            CreateExecuteUnit(execute_units[2 * n], "copy", "CopyBufferToImage", build_options);
      break;
    case CONCAT_IMAGE:
      execute_units.resize(n);
      for (size_t i = 0; i < n && status.IsOk(); ++i)
        status = CreateExecuteUnit(execute_units[i], "copy", "CopyImage", build_options);
      break;
    case CONCAT_CHANNEL_4X:
      execute_units.resize(1);
      status = CreateExecuteUnit(execute_units[0], "concat", "ConcatChannel4X", build_options);
      break;
    case CONCAT_CHANNEL: {
      execute_units.resize(1);
      std::set<std::string> options = build_options;
      // The remainder is compiled into the kernel: a first input of 6 channels gives
      // -DCHANNEL0_MOD_4=2. Reshape does not rebuild the kernel, so a later first input must leave
      // the same remainder. The option goes into a copy of the set, which keeps build_options
      // unchanged.
      options.insert("-DCHANNEL0_MOD_4=" +
                     IntToString(DimsUtils::GetDim(inputs[0]->GetDescriptor().dims, 1) % 4));
      status = CreateExecuteUnit(execute_units[0], "concat", "ConcatChannel", options);
      break;
    }
  }
  return status;
}

Status OpenCLConcatLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                     const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Reshape(inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  if (inputs.empty() || outputs.empty())
    return Status(kErrParam, "concat acc needs inputs and one output");
  if (use_reshape) {
    // This has to come before the view lists are used below, because it clears and refills them.
    status = InitReshapeLayer(inputs, outputs);
    if (!status.IsOk()) {
      DVX_LOGE("%s\n", status.description().c_str());
      return status;
    }
  }
  // Past this point the concat code sees only 4-D blobs, either the caller's own or the views, and
  // needs no case for higher ranks.
  const std::vector<Blob*>& kernel_inputs = use_reshape ? reshaped_inputs : inputs;
  const std::vector<Blob*>& kernel_outputs = use_reshape ? reshaped_outputs : outputs;
  if (use_reshape) {
    for (size_t i = 0; i < input_reshape_accs.size(); ++i) {
      if (!input_reshape_accs[i])
        return Status(kErrOpenCLAccReshape, kReshapeAccNull);
      // Entry i of the three lists belongs together: an accelerator, the caller's blob it reads
      // and the view it writes.
      status = input_reshape_accs[i]->Reshape(reshape_acc_inputs[i], reshape_acc_outputs[i]);
      if (!status.IsOk()) {
        DVX_LOGE("%s\n", status.description().c_str());
        return status;
      }
    }
  }
  switch (concat_type) {
    case CONCAT_CHANNEL:
    case CONCAT_CHANNEL_4X:
      status = ReshapeChannelConcat(kernel_inputs, kernel_outputs);
      break;
    case CONCAT_IMAGE:
      status = ReshapeImageConcat(kernel_inputs, kernel_outputs);
      break;
    case CONCAT_BUFFER:
      status = ReshapeBufferConcat(kernel_inputs, kernel_outputs);
      break;
  }
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  if (use_reshape) {
    if (!output_reshape_acc)
      return Status(kErrOpenCLAccReshape, kReshapeAccNull);
    status = output_reshape_acc->Reshape(reshaped_outputs, outputs);
    if (!status.IsOk()) {
      DVX_LOGE("%s\n", status.description().c_str());
      return status;
    }
  }
  return Status();
}

Status OpenCLConcatLayerAcc::Forward(const std::vector<Blob*>& inputs,
                                     const std::vector<Blob*>& outputs) {
  // The views must hold the current input data before the concat kernels read them. The input
  // blobs are the ones recorded by the last Reshape, not those passed to this call.
  if (use_reshape) {
    for (size_t i = 0; i < input_reshape_accs.size(); ++i) {
      if (!input_reshape_accs[i])
        return Status(kErrOpenCLAccReshape, kReshapeAccNull);
      Status status = input_reshape_accs[i]->Forward(reshape_acc_inputs[i], reshape_acc_outputs[i]);
      if (!status.IsOk()) {
        DVX_LOGE("%s\n", status.description().c_str());
        return status;
      }
    }
  }
  Status status = OpenCLLayerAcc::Forward(inputs, outputs);
  if (!status.IsOk())
    return status;
  if (use_reshape) {
    if (!output_reshape_acc)
      return Status(kErrOpenCLAccReshape, kReshapeAccNull);
    // The joined data is still in the 4-D view here; this step brings it into the caller's output
    // with its real dims.
    status = output_reshape_acc->Forward(reshaped_outputs, outputs);
    if (!status.IsOk()) {
      DVX_LOGE("%s\n", status.description().c_str());
      return status;
    }
  }
  return Status();
}

Status OpenCLConcatLayerAcc::InitReshapeLayer(const std::vector<Blob*>& inputs,
                                              const std::vector<Blob*>& outputs) {
  // Everything is rebuilt on each Reshape, and clearing all the lists keeps index i meaning the
  // same input in each of them. The input accelerators are dropped first, since they were handed
  // raw pointers to the views and parameters released after them.
  input_reshape_accs.clear();
  reshaped_inputs.clear();
  reshaped_outputs.clear();
  reshaped_input_blobs.clear();
  reshaped_input_memories.clear();
  reshape_params.clear();
  reshape_acc_inputs.clear();
  reshape_acc_outputs.clear();

  for (size_t i = 0; i < inputs.size(); ++i) {
    input_reshape_accs.push_back(CreateOpenCLReshapeLayerAcc());
    // Starting from a copy of the input's descriptor keeps its other properties; only the format
    // and dims are replaced.
    BlobDescriptor desc = inputs[i]->GetDescriptor();
    desc.data_format = kDataFormatNHC4W4;
    desc.dims = CalculateReshapeDims(inputs[i]->GetDescriptor().dims);
    auto view = std::make_shared<Blob>(desc);
    // The shared pointer owns the view, while reshaped_inputs and the accelerator lists borrow the
    // raw pointer.
    reshaped_input_blobs.push_back(view);
    reshaped_inputs.push_back(view.get());
    std::shared_ptr<cl_mem> image = CreateSharedImage(desc.dims);
    if (!image)
      return MallocFailed();
    // The view stores the address of the cl_mem inside this shared pointer, so the image must stay
    // in the list as long as the view is used.
    reshaped_input_memories.push_back(image);
    view->SetMemoryRef(image.get(), 0);

    auto reshape_param = std::make_shared<ReshapeLayerParam>();
    reshape_param->type = "Reshape";
    reshape_param->name = layer_name + "_Input_Reshape_" + IntToString(static_cast<int>(i));
    reshape_param->reshape_type = 0;
    reshape_param->axis = 0;
    // The count matches the length of shape, which is 4 for a view; the output reshape below uses
    // the real output's rank instead.
    reshape_param->num_axes = 4;
    reshape_param->shape = desc.dims;
    reshape_acc_inputs.push_back({inputs[i]});
    reshape_acc_outputs.push_back({view.get()});
    Status status = input_reshape_accs[i]->Init(context, reshape_param.get(), nullptr,
                                                reshape_acc_inputs[i], reshape_acc_outputs[i]);
    if (!status.IsOk())
      return status;
    // Init received only a raw pointer, so the parameter is kept here to outlive this loop pass.
    reshape_params.push_back(reshape_param);
  }

  output_reshape_acc = CreateOpenCLReshapeLayerAcc();
  if (!output_reshape_acc) {
    DVX_LOGE("Create Reshape Layer Acc in Concat failed!\n");
    return Status(kErrLayerBuild, "Create Reshape Layer Acc in Concat failed!");
  }
  // The output view equals the first input view except along the joined dim, where the sizes add
  // up. With axis 3, inputs {2, 3, 4, 5, 6} and {2, 3, 4, 7, 6} have views {2, 12, 5, 6} and {2,
  // 12, 7, 6}, giving {2, 12, 12, 6}. The caller has already refused an empty input list.
  DimsVector result = reshaped_input_blobs[0]->GetDescriptor().dims;
  int sum = 0;
  for (const auto& view : reshaped_input_blobs)
    sum += view->GetDescriptor().dims[static_cast<size_t>(axis)];
  result[static_cast<size_t>(axis)] = sum;
  BlobDescriptor desc = outputs[0]->GetDescriptor();
  desc.data_format = kDataFormatNHC4W4;
  desc.dims = result;
  reshaped_output_blob = std::make_shared<Blob>(desc);
  reshaped_outputs.push_back(reshaped_output_blob.get());
  reshaped_output_memory = CreateSharedImage(result);
  if (!reshaped_output_memory)
    return MallocFailed();
  reshaped_output_blob->SetMemoryRef(reshaped_output_memory.get(), 0);

  // This reshape runs the opposite way, from the 4-D view to the dims of the real output.
  auto reshape_param = std::make_shared<ReshapeLayerParam>();
  reshape_param->type = "Reshape";
  reshape_param->name = layer_name + "_Output_Reshape";
  reshape_param->reshape_type = 0;
  reshape_param->axis = 0;
  reshape_param->num_axes = static_cast<int>(outputs[0]->GetDescriptor().dims.size());
  reshape_param->shape = outputs[0]->GetDescriptor().dims;
  Status status =
      output_reshape_acc->Init(context, reshape_param.get(), nullptr, reshaped_outputs, outputs);
  if (!status.IsOk())
    return status;
  reshape_params.push_back(reshape_param);
  return Status();
}

std::vector<int> OpenCLConcatLayerAcc::CalculateReshapeDims(const DimsVector& dims) const {
  const auto* concat_param = dynamic_cast<const ConcatLayerParam*>(param);
  // The original axis is needed to find the joined dim in the N-D blob, as the member may already
  // have been mapped to 2.
  const int a = concat_param != nullptr ? concat_param->axis : axis;
  const int end = static_cast<int>(dims.size());
  // Dims on either side of the joined one are folded by multiplication, so the element count stays
  // the same. For {2, 3, 4, 5, 6}, axis 0 gives {2, 360, 1, 1} and axis 3 gives {2, 3 * 4, 5, 6} =
  // {2, 12, 5, 6}.
  if (a == 0)
    return {DimsUtils::GetDim(dims, 0), DimsUtils::Count(dims, 1, end), 1, 1};
  return {DimsUtils::GetDim(dims, 0), DimsUtils::Count(dims, 1, a), DimsUtils::GetDim(dims, a),
          DimsUtils::Count(dims, a + 1, end)};
}

Status OpenCLConcatLayerAcc::ReshapeImageConcat(const std::vector<Blob*>& inputs,
                                                const std::vector<Blob*>& outputs) {
  int out[4];
  Nchw(outputs[0], out);
  const int zero[4] = {0, 0, 0, 0};
  int output_offset[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < execute_units.size() && i < inputs.size(); ++i) {
    int in[4];
    Nchw(inputs[i], in);
    OpenCLExecuteUnit& unit = execute_units[i];
    // The work size occupies the leading kernel arguments, and the returned index is where the
    // remaining ones continue. Their order is positional and must match the kernel.
    int next = SetExecuteUnit2DWorkSize(unit, inputs[i]->GetDescriptor().dims);
    SetMemArg(unit, next++, inputs[i]->GetMemoryRef().base);
    SetMemArg(unit, next++, outputs[0]->GetMemoryRef().base);
    SetInt4Arg(unit, next++, zero);
    SetInt4Arg(unit, next++, output_offset);
    SetInt2Arg(unit, next++, in[3], in[2]);
    SetInt2Arg(unit, next++, out[3], out[2]);
    SetInt2Arg(unit, next++, in[3], in[2]);
    // Channel offsets count pixels of four channels, not single channels. After a first input of 8
    // channels the second starts at {0, 2, 0, 0}. Updating the offset after the arguments are set
    // is fine because clSetKernelArg has copied the old value.
    const int extents[4] = {in[0], UpDiv(in[1], 4), in[2], in[3]};
    output_offset[axis] += extents[axis];
  }
  return Status();
}

Status OpenCLConcatLayerAcc::ReshapeChannelConcat(const std::vector<Blob*>& inputs,
                                                  const std::vector<Blob*>& outputs) {
  int out[4];
  Nchw(outputs[0], out);
  OpenCLExecuteUnit& unit = execute_units[0];
  // There is one work item per output pixel: output {1, 14, 10, 20} gives {4, 20, 10}, which is
  // 800 items for an 80 by 10 image.
  unit.global_work_size = {static_cast<uint32_t>(UpDiv(out[1], 4)), static_cast<uint32_t>(out[3]),
                           static_cast<uint32_t>(out[0] * out[2])};
  unit.local_work_size = Default3DLocalWorkSize(unit);
  int next = 0;
  // The kernel takes the three global sizes as its first int arguments, so the memory arguments
  // start at index 3.
  for (uint32_t size : unit.global_work_size)
    SetIntArg(unit, next++, static_cast<int>(size));
  SetMemArg(unit, next++, inputs[0]->GetMemoryRef().base);
  SetMemArg(unit, next++, inputs[1]->GetMemoryRef().base);
  // The first input's channel count tells the kernel where the second input begins in the output.
  SetIntArg(unit, next++, DimsUtils::GetDim(inputs[0]->GetDescriptor().dims, 1));
  SetIntArg(unit, next++, out[1]);
  SetMemArg(unit, next, outputs[0]->GetMemoryRef().base);
  return Status();
}

Status OpenCLConcatLayerAcc::ReshapeBufferConcat(const std::vector<Blob*>& inputs,
                                                 const std::vector<Blob*>& outputs) {
  // The copy kernels' FLOAT: float at full precision or when forced.
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  const bool fp32 = (runtime != nullptr && runtime->GetPrecision() == 1) ||
                    build_options.count("-DFORCE_FP32") != 0;
  // Bytes per element must agree with the type the kernels were built for, or the buffers would
  // have the wrong size. An output of {1, 14, 10, 20} has 2800 elements, so 5600 bytes at half
  // precision and 11200 at full.
  const uint64_t element = fp32 ? 4 : 2;
  int out[4];
  Nchw(outputs[0], out);
  const int64_t total = ElementCount(outputs[0]->GetDescriptor().dims);
  concat_buffer = CreateSharedBuffer(static_cast<uint64_t>(total) * element);
  if (!concat_buffer)
    return MallocFailed();
  input_buffers.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    input_buffers[i] = CreateSharedBuffer(
        static_cast<uint64_t>(ElementCount(inputs[i]->GetDescriptor().dims)) * element);
    if (!input_buffers[i])
      return MallocFailed();
  }
  // Strides are listed in N, C, H, W order but describe NHWC data, where channels are adjacent.
  // Output {1, 14, 10, 20} gives {2800, 1, 280, 14}, so channel 3 at row 2, column 5 lies at 3 + 2
  // * 280 + 5 * 14 = 633.
  const int output_stride[4] = {out[1] * out[2] * out[3], 1, out[3] * out[1], out[1]};
  const int zero[4] = {0, 0, 0, 0};
  int output_offset[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < inputs.size(); ++i) {
    int in[4];
    Nchw(inputs[i], in);
    // Each input buffer is packed to its own channel count, so its strides differ from the
    // output's. The copy needs both sets to move values between the two layouts.
    const int stride[4] = {in[1] * in[2] * in[3], 1, in[3] * in[1], in[1]};

    OpenCLExecuteUnit& unpack = execute_units[2 * i];
    int next = SetExecuteUnit2DWorkSize(unpack, inputs[i]->GetDescriptor().dims);
    SetMemArg(unpack, next++, inputs[i]->GetMemoryRef().base);
    SetMemArg(unpack, next++, input_buffers[i].get());
    SetInt4Arg(unpack, next++, zero);
    SetInt4Arg(unpack, next++, zero);
    SetInt2Arg(unpack, next++, in[3], in[2]);
    SetInt4Arg(unpack, next++, stride);
    SetInt4Arg(unpack, next++, in);

    OpenCLExecuteUnit& copy = execute_units[2 * i + 1];
    // The copy moves single values rather than four-channel pixels. Passing four times the
    // channels gives a range counted in groups of four one step per channel: for 6 channels,
    // UpDiv(24, 4) = 6 instead of 2.
    next = SetExecuteUnit2DWorkSize(copy, {in[0], 4 * in[1], in[2], in[3]});
    SetMemArg(copy, next++, input_buffers[i].get());
    SetMemArg(copy, next++, concat_buffer.get());
    SetInt4Arg(copy, next++, zero);
    SetInt4Arg(copy, next++, output_offset);
    SetInt4Arg(copy, next++, stride);
    SetInt4Arg(copy, next++, output_stride);
    SetInt2Arg(copy, next++, in[3], in[2]);
    // Unlike the image route, channels are counted singly here. After a first input of 6 channels
    // the second is written from channel 6, which falls inside a pixel and is why the buffer is
    // needed.
    output_offset[axis] += in[axis];
  }
  // The pack unit comes after all the unpack and copy pairs, as it reads the buffer that they fill
  // together.
  OpenCLExecuteUnit& pack = execute_units[2 * inputs.size()];
  int next = SetExecuteUnit2DWorkSize(pack, outputs[0]->GetDescriptor().dims);
  SetMemArg(pack, next++, concat_buffer.get());
  SetMemArg(pack, next++, outputs[0]->GetMemoryRef().base);
  SetInt4Arg(pack, next++, zero);
  SetInt4Arg(pack, next++, zero);
  SetInt4Arg(pack, next++, output_stride);
  SetInt2Arg(pack, next++, out[3], out[2]);
  SetInt2Arg(pack, next++, out[3], out[2]);
  // This is the index of the last element in the whole-output buffer, 2799 for 2800 elements. The
  // argument is an int, so the index has to fit in one.
  SetIntArg(pack, next, static_cast<int>(total - 1));
  return Status();
}

std::shared_ptr<OpenCLConcatLayerAcc> CreateOpenCLConcatLayerAcc() {
  return std::make_shared<OpenCLConcatLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
