/*
 * Runs an element-wise operation on two operands through one OpenCL kernel, picked by how each
 * operand broadcasts against the output. Init settles the operands' roles, uploads a constant
 * operand if there is one and picks the kernel; BuildOperation then compiles the operator
 * expression into it, and Reshape binds the work size, images and shapes. Operand0First decides
 * the expression at build time, while ConstantFirst or input_index decides the image order at bind
 * time. These must agree, so a change to one needs a matching change in the others.
 */
#include "gpu_runtime/opencl_binary_layer_acc.h"

#include <cstring>
#include <map>

namespace mirava {
namespace dvx {

namespace {

// The kernel's shape record of 5-D operands (program "binary").
struct Shape5D {
  // Handed to the kernel by value, so the size and order here must match the kernel's own record:
  // five 32-bit integers, outermost dim first.
  cl_int data[5];
};

// With a constant operand these kernels take their images in operand order, while the other
// kernels take the full-shape operand first. Operand0First and ConstantFirst both branch on this
// set.
bool IsBroadcastKernel(const std::string& name) {
  return name == "BinaryElementWise" || name == "BinaryBroadcast" || name == "BinaryBroadcast5D";
}

// Lines the trailing dims up with the output's: {8,1,1} at rank 4 becomes {1,8,1,1}, which puts
// the 8 at the channel index. Dims already at or above the rank come back unchanged.
DimsVector PadFront(DimsVector dims, int rank) {
  while (static_cast<int>(dims.size()) < rank)
    dims.insert(dims.begin(), 1);
  return dims;
}

// Carries the first four dims and no more, which is why Reshape refuses longer operands for
// "BinaryBroadcast".
cl_int4 Int4Of(const DimsVector& dims) {
  cl_int4 value;
  for (int i = 0; i < 4; ++i)
    value.s[i] = DimsUtils::GetDim(dims, i);
  return value;
}

Shape5D Shape5DOf(const DimsVector& dims) {
  Shape5D value;
  for (int i = 0; i < 5; ++i)
    value.data[i] = DimsUtils::GetDim(dims, i);
  return value;
}

// The size sent is sizeof(T), hence the casts to cl_int at the calls. OpenCL copies the value, so
// a temporary will do. The index advances by one per call, which makes the order of calls the
// order of the kernel's parameters.
template <typename T>
void SetArg(OpenCLExecuteUnit& unit, int* index, const T& value) {
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>((*index)++), sizeof(T), &value);
}

// The memory ref's base goes in as the address of a cl_mem handle, not as the handle itself.
void SetImageArg(OpenCLExecuteUnit& unit, int* index, const Blob* blob) {
  clSetKernelArg(unit.kernel(), static_cast<cl_uint>((*index)++), sizeof(cl_mem),
                 blob->GetMemoryRef().base);
}

}  // namespace

Status OpenCLBinaryLayerAcc::Init(Context* context_in,
                                  LayerParam* param_in,
                                  LayerResource* resource_in,
                                  const std::vector<Blob*>& inputs,
                                  const std::vector<Blob*>& outputs) {
  // Set ahead of the base Init because UploadConstantBlobs, the padding and the kernel choice all
  // read it. Without outputs it is 0, and PadFront then adds nothing.
  output_rank = outputs.empty() ? 0 : static_cast<int>(outputs[0]->GetDescriptor().dims.size());
  auto* broadcast = dynamic_cast<BroadcastLayerParam*>(param_in);
  if (broadcast == nullptr) {
    DVX_LOGE("Error: param is nil\n");
    return Status(kErrParam, "Error: param is nil");
  }
  Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  run_3d_ndrange = false;
  broadcast_param = *broadcast;
  const int k0 = broadcast_param.input0_broadcast_kind;
  const int k1 = broadcast_param.input1_broadcast_kind;
  if (resource_in != nullptr) {
    auto* constant = dynamic_cast<BroadcastLayerResource*>(resource_in);
    if (constant == nullptr)
      return Status(kErrParam, "binary resource is not a broadcast resource");
    param_dims = constant->constant_dims;
    input_index = 0;
    if (inputs.size() != 1)
      return Status(kErrParam, "input size should be 1");
    // Which image the constant takes is known only while one of the two
    // operands has the output's shape.
    if (k0 != BROADCAST_NONE && k1 != BROADCAST_NONE && output_rank != 5)
      return Status(kErrParam, "input dims is illegal");
    // Padding comes before the upload so that the image's layout and the shapes Reshape later
    // binds from param_dims describe the same dims.
    param_dims = PadFront(param_dims, output_rank);
    status = UploadConstantOperand(constant->constant, param_dims);
    if (!status.IsOk()) {
      DVX_LOGE("%s\n", status.description().c_str());
      return status;
    }
  } else {
    if (inputs.size() != 2)
      return Status(kErrParam, "inputs size shound be 2 without binary resource");
    param_dims = inputs[0]->GetDescriptor().dims;
    // The operand of full shape becomes the first image. If both are full, operand 0 keeps that
    // place. At 5 dims both may broadcast, since that kernel receives the shape of each operand;
    // operand 1 then goes first, and Operand0First returns false to match.
    if (k0 == BROADCAST_NONE) {
      input_index = 0;
      param_index = 1;
    } else if (k1 == BROADCAST_NONE || output_rank == 5) {
      input_index = 1;
      param_index = 0;
    } else {
      return Status(kErrParam, "input dims is illegal");
    }
  }
  // Last, since the choice needs the checked kinds, and BuildOperation reads the name next.
  kernel_name = ChooseKernelName();
  return Status();
}

// The tests run from special to general, so their order counts: a 5-D output wins over every
// broadcast kind, and a single-value operand on either side wins over the kind of the other.
std::string OpenCLBinaryLayerAcc::ChooseKernelName() const {
  const int k0 = broadcast_param.input0_broadcast_kind;
  const int k1 = broadcast_param.input1_broadcast_kind;
  if (output_rank == 5)
    return "BinaryBroadcast5D";
  if (k0 == BROADCAST_NONE && k1 == BROADCAST_NONE)
    return "BinaryElementWise";
  if (k0 == BROADCAST_SINGLE || k1 == BROADCAST_SINGLE)
    return "BinarySingle";
  // True when one operand has the given kind and the other the full shape, whichever way round.
  // Both ways share a kernel because the full operand is bound first in either case.
  auto against_full = [k0, k1](int kind) {
    return (k0 == kind && k1 == BROADCAST_NONE) || (k0 == BROADCAST_NONE && k1 == kind);
  };
  if (against_full(BROADCAST_CHANNEL))
    return "BinaryChannel";
  if (against_full(BROADCAST_CHW))
    return "BinaryCHW";
  if (against_full(BROADCAST_HW))
    return "BinaryHW";
  if (against_full(BROADCAST_WIDTH))
    return "BinaryWidth";
  // Kinds that pass none of the tests above take the general kernel, which gets all three shapes
  // as arguments.
  return "BinaryBroadcast";
}

// Must run after the constant's upload and the kernel choice, as it reads both results. In the
// two-blob case it mirrors Init, where input_index is 0 exactly when operand 0 has kind NONE.
bool OpenCLBinaryLayerAcc::Operand0First() const {
  if (constant_blob && IsBroadcastKernel(kernel_name))
    return true;
  return broadcast_param.input0_broadcast_kind == BROADCAST_NONE;
}

bool OpenCLBinaryLayerAcc::ConstantFirst() const {
  const bool constant_is_operand0 = broadcast_param.constant_input_index == 0;
  if (IsBroadcastKernel(kernel_name))
    return constant_is_operand0;
  // The operand of full shape goes first: operand 0 when k0 is 0.
  const bool operand0_full = broadcast_param.input0_broadcast_kind == BROADCAST_NONE;
  // The constant goes first if it is itself the full operand. Take a channel constant as operand 0
  // against a full input: operand0_full is false, constant_is_operand0 is true, so the input goes
  // first and the constant second.
  return operand0_full == constant_is_operand0;
}

Status OpenCLBinaryLayerAcc::UploadConstantOperand(const RawBuffer& values,
                                                   const DimsVector& dims) {
  const int type = values.GetDataType();
  if ((type != kFloat && type != kHalf) || values.data() == nullptr)
    return Status(kErrOpenCLAccInit, "convert res to float failed");
  // The upload refuses a buffer that holds fewer values than the dims count.
  RawBuffer shaped = values;
  // The dims are set on a local copy, which leaves the resource's own buffer description as it
  // was.
  shaped.SetBufferDims(dims);
  return CreateConstantBlob(&shaped, constant_blob, kDataFormatNHC4W4);
}

Status OpenCLBinaryLayerAcc::UploadConstantBlobs(const std::vector<Blob*>& inputs,
                                                 bool only_flagged) {
  return UploadConstantBlobsAs(inputs, only_flagged, [this](std::shared_ptr<RawBuffer>* raw) {
    // Only a constant whose rank differs is replaced, and by a new RawBuffer object, so other
    // holders of the old one keep their dims.
    if (*raw && static_cast<int>((*raw)->GetBufferDims().size()) != output_rank) {
      // Shares the bytes; only the dims differ.
      *raw = std::make_shared<RawBuffer>(**raw);
      (*raw)->SetBufferDims(PadFront((*raw)->GetBufferDims(), output_rank));
    }
    return true;
  });
}

Status OpenCLBinaryLayerAcc::BuildOperation(const char* name,
                                            const char* expression,
                                            const char* exchanged) {
  op_name = name;
  // The expression is compiled in, so the image order must be known by now. For a Sub with a
  // broadcast operand 0, in0 is operand 1 and in1 is operand 0; with values 5 and 2 for operands 0
  // and 1, "in1-in0" gives 5-2 = 3.
  const char* chosen = exchanged != nullptr && !Operand0First() ? exchanged : expression;
  std::set<std::string> options = {std::string(" -DOPERATOR=") + chosen};
  options.insert(build_options.begin(), build_options.end());
  Status status = CreateExecuteUnit(execute_units[0], "binary", kernel_name, options);
  if (!status.IsOk()) {
    DVX_LOGE("create execute unit failed!\n");
    return status;
  }
  return Status();
}

Status OpenCLBinaryLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                     const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Reshape(inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  // With a constant, one operand already sits in constant_blob and only the other comes from
  // inputs.
  const size_t needed = constant_blob ? 1 : 2;
  if (inputs.size() < needed || outputs.empty())
    return Status(kErrParam, "binary acc inputs or outputs missing");
  OpenCLExecuteUnit& unit = execute_units[0];
  const DimsVector output = outputs[0]->GetDescriptor().dims;
  // Restarts the count at the first index after the work size arguments, so a repeated Reshape
  // overwrites the same arguments instead of running past them.
  arg_index = SetExecuteUnit2DWorkSize(unit, output);

  const Blob* first = nullptr;
  const Blob* second = nullptr;
  DimsVector first_dims;
  DimsVector second_dims;
  int param_batch = 1;
  if (constant_blob) {
    // Image and dims are swapped together; a shape paired with the other image would make the
    // kernel broadcast the wrong operand.
    const bool constant_first = ConstantFirst();
    first = constant_first ? constant_blob.get() : inputs[0];
    second = constant_first ? inputs[0] : constant_blob.get();
    first_dims = constant_first ? param_dims : inputs[0]->GetDescriptor().dims;
    second_dims = constant_first ? inputs[0]->GetDescriptor().dims : param_dims;
  } else {
    first = inputs[input_index];
    second = inputs[param_index];
    first_dims = first->GetDescriptor().dims;
    second_dims = second->GetDescriptor().dims;
    // Batch of the second image; for a constant it stays at 1.
    param_batch = DimsUtils::GetDim(second_dims, 0);
  }
  if (kernel_name == "BinaryBroadcast" && (first_dims.size() > 4 || second_dims.size() > 4))
    return Status(kErrOpenCLAccReshape, "opencl binary layer inputs not support dims > 4");

  SetImageArg(unit, &arg_index, first);
  SetImageArg(unit, &arg_index, second);
  const cl_int height = DimsUtils::GetDim(output, 2);
  const cl_int width = DimsUtils::GetDim(output, 3);
  // These kernels know the first operand has the output's shape, so they get height, width and
  // batch rather than whole shapes. "BinarySingle" and "BinaryElementWise" match no branch and
  // take just the images.
  if (kernel_name == "BinaryChannel" || kernel_name == "BinaryCHW" || kernel_name == "BinaryHW" ||
      kernel_name == "BinaryWidth") {
    SetArg(unit, &arg_index, height);
    SetArg(unit, &arg_index, width);
    SetArg(unit, &arg_index, static_cast<cl_int>(param_batch));
    if (kernel_name == "BinaryChannel")
      SetArg(unit, &arg_index, static_cast<cl_int>(DimsUtils::GetDim(output, 1)));
  } else if (kernel_name == "BinaryBroadcast") {
    SetArg(unit, &arg_index, Int4Of(output));
    SetArg(unit, &arg_index, Int4Of(first_dims));
    SetArg(unit, &arg_index, Int4Of(second_dims));
  } else if (kernel_name == "BinaryBroadcast5D") {
    SetArg(unit, &arg_index, Shape5DOf(output));
    SetArg(unit, &arg_index, Shape5DOf(first_dims));
    SetArg(unit, &arg_index, Shape5DOf(second_dims));
  }
  // Channels are packed four to a block, so the count is rounded up: 1 gives 1, 4 gives 1, 7 gives
  // 2. "BinaryElementWise" has no broadcast to resolve and is left out.
  if (IsBroadcastKernel(kernel_name) && kernel_name != "BinaryElementWise") {
    SetArg(unit, &arg_index, static_cast<cl_int>((DimsUtils::GetDim(first_dims, 1) + 3) / 4));
    SetArg(unit, &arg_index, static_cast<cl_int>((DimsUtils::GetDim(second_dims, 1) + 3) / 4));
  }
  SetImageArg(unit, &arg_index, outputs[0]);
  return Status();
}

// The shared Init has to succeed first, because BuildOperation depends on the kernel name and
// constant it leaves behind.
#define DVX_BINARY_OPERATION_INIT(Class, name, expression, exchanged)                       \
  Status Class::Init(Context* context_in, LayerParam* param_in, LayerResource* resource_in, \
                     const std::vector<Blob*>& inputs, const std::vector<Blob*>& outputs) { \
    Status status =                                                                         \
        OpenCLBinaryLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);     \
    if (!status.IsOk()) {                                                                   \
      DVX_LOGE("%s\n", status.description().c_str());                                       \
      return status;                                                                        \
    }                                                                                       \
    return BuildOperation(name, expression, exchanged);                                     \
  }                                                                                         \
  std::shared_ptr<LayerAcc> Create##Class() {                                               \
    return std::make_shared<Class>();                                                       \
  }

// Only Sub and Div depend on operand order and so carry an exchanged form. The expressions hold no
// spaces, since a space would end the -D option.
DVX_BINARY_OPERATION_INIT(OpenCLAddLayerAcc, "Add", "in0+in1", nullptr)
DVX_BINARY_OPERATION_INIT(OpenCLSubLayerAcc, "Sub", "in0-in1", "in1-in0")
DVX_BINARY_OPERATION_INIT(OpenCLMulLayerAcc, "Mul", "in0*in1", nullptr)
DVX_BINARY_OPERATION_INIT(OpenCLDivLayerAcc, "Div", "in0/in1", "in1/in0")
DVX_BINARY_OPERATION_INIT(OpenCLMaxLayerAcc, "Max", "max(in0,in1)", nullptr)
DVX_BINARY_OPERATION_INIT(OpenCLMinLayerAcc, "Min", "min(in0,in1)", nullptr)

#undef DVX_BINARY_OPERATION_INIT

}  // namespace dvx
}  // namespace mirava
