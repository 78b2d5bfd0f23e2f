/*
 * Gives a blob a new shape by writing the input image to a linear buffer and reading it back under
 * the output's dims. Init derives two kernel names from the dims counts and the reshape type and
 * builds an unpack and a pack unit. Reshape compares element counts, allocates the buffer between
 * them and binds both units. If the output is itself an NCHW buffer, the unpack unit writes
 * straight into it and the pack unit is skipped. precision_adjust records that the unpack unit has
 * been set up for that direct case.
 */
#include "gpu_runtime/opencl_reshape_layer_acc.h"
#include "gpu_runtime/opencl_device_memory.h"

#include <cstdint>

#include "gpu_runtime/layer_param.h"
#include "gpu_runtime/opencl_runtime.h"
#include "gpu_runtime/raw_buffer.h"

namespace mirava {
namespace dvx {

namespace {

// Goes to the unpack unit only, and only for an NCHW buffer output.
constexpr char kPrecisionAdjust[] = "-DENABLE_BUFFER_PRECISION_ADJUST";

// Multiplies in 64 bits, so 65536 x 65536 does not wrap. Empty dims give 1 and a zero dim gives 0.
int64_t ElementCount(const DimsVector& dims) {
  int64_t count = 1;
  for (int dim : dims)
    count *= dim;
  return count;
}

// The result becomes part of a kernel name. Counts other than 5 and 6 share the plain "Image"
// kernels.
const char* FormatWord(int dims_size) {
  if (dims_size == 6)
    return "Image6D";
  if (dims_size == 5)
    return "Image5D";
  return "Image";
}

void SetMemArg(OpenCLExecuteUnit& unit, int index, const void* slot) {
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(cl_mem), slot);
}

void SetIntArg(OpenCLExecuteUnit& unit, int index, int value) {
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(int), &value);
}

// The dims arguments after the buffer: (height, width, channels) up to four
// dims, dims 1 to 4 for five and dims 1 to 5 for six. Returns the next index.
int SetDimsArgs(OpenCLExecuteUnit& unit, int index, const DimsVector& dims) {
  const int count = static_cast<int>(dims.size());
  if (count <= 4) {
    // Height and width come before channels here, unlike the order of the dims themselves.
    SetIntArg(unit, index++, DimsUtils::GetDim(dims, 2));
    SetIntArg(unit, index++, DimsUtils::GetDim(dims, 3));
    SetIntArg(unit, index++, DimsUtils::GetDim(dims, 1));
    return index;
  }
  // Five dims pass four values and six pass five, so the image argument that follows shifts;
  // callers must use the returned index.
  for (int d = 1; d < count; ++d)
    SetIntArg(unit, index++, DimsUtils::GetDim(dims, d));
  return index;
}

}  // namespace

OpenCLReshapeLayerAcc::~OpenCLReshapeLayerAcc() = default;

Status OpenCLReshapeLayerAcc::Init(Context* context_in,
                                   LayerParam* param_in,
                                   LayerResource* resource_in,
                                   const std::vector<Blob*>& inputs,
                                   const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  auto* reshape_param = dynamic_cast<ReshapeLayerParam*>(param_in);
  if (reshape_param == nullptr) {
    DVX_LOGE("Error: layer param is null\n");
    return Status(kErrLayerParamNull, "Error: layer param is null");
  }
  const int reshape_type = reshape_param->reshape_type;
  run_3d_ndrange = false;
  op_name = "Reshape";
  if (inputs.empty() || outputs.empty())
    return Status(kErrParam, "reshape acc needs one input and one output");
  // The kernel names are fixed from these counts and Reshape reuses them, so going from, say, 4 to
  // 5 dims calls for a new Init.
  input_dims_size = static_cast<int>(inputs[0]->GetDescriptor().dims.size());
  output_dims_size = static_cast<int>(outputs[0]->GetDescriptor().dims.size());
  const std::string src_format = FormatWord(input_dims_size);
  const std::string dst_format = FormatWord(output_dims_size);
  unpack_program_name = input_dims_size == 6   ? "image_6d_to_buffer"
                        : input_dims_size == 5 ? "image_5d_to_buffer"
                                               : "image_to_buffer";
  pack_program_name = output_dims_size == 6   ? "buffer_to_image_6d"
                      : output_dims_size == 5 ? "buffer_to_image_5d"
                                              : "buffer_to_image";
  const int output_format = outputs[0]->GetDescriptor().data_format;
  // Type 0 linearises in NCHW order. A 4-D input with a 5-D output gives "ImageToNCHWBuffer" from
  // "image_to_buffer" and "NCHWBufferToImage5D" from "buffer_to_image_5d".
  if (reshape_type == 0) {
    unpack_kernel_name = src_format + "ToNCHWBuffer";
    pack_kernel_name = "NCHWBufferTo" + dst_format;
  } else if (reshape_type == 1 && output_format == kDataFormatNHC4W4) {
    // Type 1 linearises with channels last. It is limited to image outputs because an NCHW buffer,
    // written directly by the unpack kernel, would receive its values in NHWC order.
    unpack_kernel_name = src_format + "ToNHWCBuffer";
    pack_kernel_name = "NHWCBufferTo" + dst_format;
  } else {
    DVX_LOGE("Error: Unsupport reshape type(%d), src_format: %s, dst_format: %s\n", reshape_type,
             src_format.c_str(), dst_format.c_str());
    return Status(kErrLayerParamNull, "Error: OpenCLReshapeLayerAcc failed!\n");
  }
  execute_units.resize(2);
  // A copy, so that the pack unit below is built without the extra option.
  std::set<std::string> unpack_options = build_options;
  if (output_format == kDataFormatNCHW) {
    unpack_options.insert(kPrecisionAdjust);
    precision_adjust = true;
  }
  status =
      CreateExecuteUnit(execute_units[0], unpack_program_name, unpack_kernel_name, unpack_options);
  // Built only if the unpack unit succeeded, and also for an NCHW output, so that a later Reshape
  // to an image finds it ready.
  if (status.IsOk())
    status =
        CreateExecuteUnit(execute_units[1], pack_program_name, pack_kernel_name, build_options);
  if (!status.IsOk()) {
    DVX_LOGE("create execute unit failed!\n");
    return status;
  }
  return Status();
}

Status OpenCLReshapeLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                      const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Reshape(inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  if (inputs.empty() || outputs.empty() || execute_units.size() != 2)
    return Status(kErrParam, "reshape acc needs one input, one output and an Init");
  Blob* input = inputs[0];
  Blob* output = outputs[0];
  const bool buffer_output = output->GetDescriptor().data_format == kDataFormatNCHW;
  // Covers an output that was an image at Init and is a buffer now: the unpack kernel must be
  // rebuilt with the option before its arguments are set, as they belong to the kernel object.
  if (buffer_output && !precision_adjust) {
    precision_adjust = true;
    std::set<std::string> options = build_options;
    options.insert(kPrecisionAdjust);
    status = CreateExecuteUnit(execute_units[0], unpack_program_name, unpack_kernel_name, options);
    if (!status.IsOk()) {
      DVX_LOGE("%s\n", status.description().c_str());
      return status;
    }
  }
  input_dims = input->GetDescriptor().dims;
  output_dims = output->GetDescriptor().dims;
  const int64_t count = ElementCount(input_dims);
  // Both kernels walk the same buffer, each by its own dims, so the counts must agree: 1 x 64 x 7
  // x 7 fits 1 x 3136, but not 1 x 3000.
  if (count != ElementCount(output_dims)) {
    DVX_LOGE("reshape: input has %lld elements, output %lld\n", static_cast<long long>(count),
             static_cast<long long>(ElementCount(output_dims)));
    return Status(kErrParam, "reshape input and output element counts differ");
  }
  if (!buffer_output) {
    cl_int error = CL_SUCCESS;
    // Four bytes per element whatever the precision, so 3136 elements take 12544 bytes and half
    // values fit as well. The member is replaced only on success.
    std::shared_ptr<cl_mem> buffer =
        CreateSharedBuffer(RuntimeContext(OpenCLRuntime::GetInstance()), CL_MEM_READ_WRITE,
                           static_cast<uint64_t>(count) * sizeof(float), &error);
    if (!buffer) {
      DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
      return Status(kErrOpenCLMalloc, "OpenCL malloc memory failed");
    }
    intermediate_buffer = buffer;
  }

  OpenCLExecuteUnit& unpack = execute_units[0];
  int next = SetExecuteUnit2DWorkSize(unpack, input_dims);
  // Either choice is the address of a cl_mem handle, so the kernel need not know whether it writes
  // the final output or the intermediate buffer.
  SetMemArg(unpack, next++,
            buffer_output ? output->GetMemoryRef().base : intermediate_buffer.get());
  next = SetDimsArgs(unpack, next, input_dims);
  SetMemArg(unpack, next, input->GetMemoryRef().base);
  if (buffer_output) {
    // The data is already in place, and the pack unit has no arguments for this shape, so it must
    // not run.
    SkipExecuteUnit(1);
    return Status();
  }

  OpenCLExecuteUnit& pack = execute_units[1];
  // Same layout as the unpack unit, but sized by the output's dims; this is where the new shape
  // takes effect.
  next = SetExecuteUnit2DWorkSize(pack, output_dims);
  SetMemArg(pack, next++, intermediate_buffer.get());
  next = SetDimsArgs(pack, next, output_dims);
  SetMemArg(pack, next, output->GetMemoryRef().base);
  return Status();
}

std::vector<int> OpenCLReshapeLayerAcc::SupportedDataFormats(int data_type,
                                                             int dims_size,
                                                             int role) {
  // Tested first, so it holds for any dims count and role.
  if (data_type == kInt32)
    return {kDataFormatNHC4W4};
  if (dims_size >= 2 && dims_size <= 6) {
    // NCHW is offered for outputs only, matching the direct path in Reshape; inputs are bound as
    // images.
    if (role == kBlobRoleOutput)
      return {kDataFormatNHC4W4, kDataFormatNCHW};
    return {kDataFormatNHC4W4};
  }
  // An empty list means that no format is supported for this dims count.
  return {};
}

// The dims count is ignored, and kInt32 is accepted on the input side only.
std::vector<int> OpenCLReshapeLayerAcc::SupportedDataTypes(int, int role) {
  if (role == kBlobRoleOutput)
    return {kFloat, kHalf};
  return {kFloat, kHalf, kInt32};
}

std::shared_ptr<OpenCLReshapeLayerAcc> CreateOpenCLReshapeLayerAcc() {
  return std::make_shared<OpenCLReshapeLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
