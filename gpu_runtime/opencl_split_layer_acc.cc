/*
 * Copies one input image to several outputs by running the same kernel once per output. Init
 * builds one unit for each output, and Reshape then sizes those units and binds their arguments,
 * so Init has to succeed with the same number of outputs first. Unit i and output i are paired by
 * index.
 */
#include "gpu_runtime/opencl_split_layer_acc.h"

namespace mirava {
namespace dvx {

Status OpenCLSplitLayerAcc::Init(Context* context_in,
                                 LayerParam* param_in,
                                 LayerResource* resource_in,
                                 const std::vector<Blob*>& inputs,
                                 const std::vector<Blob*>& outputs) {
  // The base runs first because the lines below set inherited fields and pass the inherited
  // build_options.
  Status status = OpenCLLayerAcc::Init(context_in, param_in, resource_in, inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  run_3d_ndrange = false;
  op_name = "Split";
  execute_units.resize(outputs.size());
  // A failure returns at once and leaves the units built so far in execute_units.
  for (OpenCLExecuteUnit& unit : execute_units) {
    status = CreateExecuteUnit(unit, "copy", "CopyImage", build_options);
    if (!status.IsOk()) {
      DVX_LOGE("create execute unit failed!\n");
      return status;
    }
  }
  return Status();
}

Status OpenCLSplitLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                                    const std::vector<Blob*>& outputs) {
  Status status = OpenCLLayerAcc::Reshape(inputs, outputs);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  if (inputs.empty() || outputs.empty() || execute_units.size() != outputs.size())
    return Status(kErrParam, "split acc needs one input and its initialised outputs");
  const DimsVector& in_dims = inputs[0]->GetDescriptor().dims;
  const DimsVector& out_dims = outputs[0]->GetDescriptor().dims;
  // Width comes first: dims {1, 8, 32, 64} give {{64, 32}}, from dim 3 and then dim 2.
  const cl_int2 input_size = {{DimsUtils::GetDim(in_dims, 3), DimsUtils::GetDim(in_dims, 2)}};
  const cl_int2 output_size = {{DimsUtils::GetDim(out_dims, 3), DimsUtils::GetDim(out_dims, 2)}};
  const cl_int4 zero = {{0, 0, 0, 0}};
  for (size_t i = 0; i < execute_units.size(); ++i) {
    OpenCLExecuteUnit& unit = execute_units[i];
    // The work-size arguments come first and n is the next free index; with n = 2 the images take
    // 2 and 3 and the last size takes 8.
    const cl_uint n = static_cast<cl_uint>(SetExecuteUnit2DWorkSize(unit, out_dims));
    cl_kernel kernel = unit.kernel();
    // base is passed as the argument's address, so it must point to a cl_mem.
    clSetKernelArg(kernel, n, sizeof(cl_mem), inputs[0]->GetMemoryRef().base);
    clSetKernelArg(kernel, n + 1, sizeof(cl_mem), outputs[i]->GetMemoryRef().base);
    clSetKernelArg(kernel, n + 2, sizeof(cl_int4), &zero);
    clSetKernelArg(kernel, n + 3, sizeof(cl_int4), &zero);
    clSetKernelArg(kernel, n + 4, sizeof(cl_int2), &input_size);
    clSetKernelArg(kernel, n + 5, sizeof(cl_int2), &output_size);
    clSetKernelArg(kernel, n + 6, sizeof(cl_int2), &output_size);
  }
  return Status();
}

std::shared_ptr<LayerAcc> CreateOpenCLSplitLayerAcc() {
  return std::make_shared<OpenCLSplitLayerAcc>();
}

}  // namespace dvx
}  // namespace mirava
