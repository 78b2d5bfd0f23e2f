/*
 * Sets up, checks and runs the execute units of an OpenCL layer. Init binds the layer to its
 * context, gives the blobs the context's precision, records the GPU and uploads constant inputs.
 * Reshape resolves the formats and types of the blobs it is given, and Forward enqueues the units
 * in index order. Forward uses the context and units that Init stores, so Init must have succeeded
 * first.
 */
#include "gpu_runtime/opencl_layer_acc.h"

#include <algorithm>

#include "gpu_runtime/opencl_runtime.h"

namespace mirava {
namespace dvx {

namespace {

constexpr int kDataTypeInt32 = 3;

void LogResolveFailure(const char* side,
                       const char* what,
                       const std::string& layer,
                       const BlobDescriptor& desc,
                       int value) {
  DVX_LOGE("Resolve Layer(%s)-%s Blob(%s) Data %s(%d) failed\n", layer.c_str(), side,
           desc.name.c_str(), what, value);
}

}  // namespace

Status OpenCLLayerAcc::Init(Context* context_in,
                            LayerParam* param_in,
                            LayerResource* resource_in,
                            const std::vector<Blob*>& inputs,
                            const std::vector<Blob*>& outputs) {
  // Formats are settled before the members below are written, so an unsupported format returns
  // with those fields untouched.
  for (Blob* blob : outputs) {
    Status status = ResolveBlobDataFormat(blob, kBlobRoleOutput);
    if (!status.IsOk())
      return status;
  }
  for (Blob* blob : inputs) {
    Status status = ResolveBlobDataFormat(blob, kBlobRoleInput);
    if (!status.IsOk())
      return status;
  }
  param = param_in;
  resource = resource_in;
  layer_name = param_in != nullptr ? param_in->name : std::string();
  // The cast gives null for a null context as well as for one of another kind, so both end in the
  // same error.
  context = dynamic_cast<OpenCLContext*>(context_in);
  if (context == nullptr)
    return Status(kErrInvalidInput, "OpenCL Context Convert failed");
  // Leaves exactly one unit for a derived class to fill; a layer with more kernels has to resize
  // again after this call.
  execute_units.resize(1);
  const int precision = context->GetPrecision();
  // Blobs take the context's precision, where 1 selects float and any other value half. Int32
  // blobs keep their type.
  auto set_type = [precision](Blob* blob) {
    BlobDescriptor desc = blob->GetDescriptor();
    if (desc.data_type != kDataTypeInt32)
      desc.data_type = precision == 1 ? kFloat : kHalf;
    blob->SetDescriptor(desc);
  };
  for (Blob* blob : inputs)
    set_type(blob);
  for (Blob* blob : outputs)
    set_type(blob);
  input_dims = inputs.empty() ? DimsVector() : inputs[0]->GetDescriptor().dims;
  output_dims = outputs.empty() ? DimsVector() : outputs[0]->GetDescriptor().dims;
  if (OpenCLRuntime* runtime = OpenCLRuntime::GetInstance()) {
    const GpuDescription gpu = runtime->GetGpuTypeAndModel();
    gpu_type = gpu.type;
    gpu_model = gpu.model;
    opencl_version = gpu.version;
  }
  if (gpu_type == kGpuAdreno && opencl_version >= 2.0f && gpu_model >= 510)
    run_3d_ndrange = true;
  // Comes after the context is stored and the types are set: the upload uses the context's queue
  // and overwrites the descriptors of constant inputs with those of their device blobs.
  Status status = UploadConstantBlobs(inputs, false);
  if (!status.IsOk())
    return status;
  if (param != nullptr && param->extra_flags.count("opencl_force_fp32") != 0)
    build_options.insert("-DFORCE_FP32");
  return Status();
}

Status OpenCLLayerAcc::Reshape(const std::vector<Blob*>& inputs,
                               const std::vector<Blob*>& outputs) {
  for (Blob* blob : outputs) {
    Status status = ResolveBlobDataFormat(blob, kBlobRoleOutput);
    if (!status.IsOk()) {
      LogResolveFailure("Output", "Format", layer_name, blob->GetDescriptor(),
                        blob->GetDescriptor().data_format);
      return status;
    }
    status = ResolveBlobDataType(blob, kBlobRoleOutput);
    if (!status.IsOk()) {
      LogResolveFailure("Output", "Type", layer_name, blob->GetDescriptor(),
                        blob->GetDescriptor().data_type);
      return status;
    }
  }
  for (Blob* blob : inputs) {
    Status status = ResolveBlobDataFormat(blob, kBlobRoleInput);
    if (!status.IsOk()) {
      LogResolveFailure("Input", "Format", layer_name, blob->GetDescriptor(),
                        blob->GetDescriptor().data_format);
      return status;
    }
    status = ResolveBlobDataType(blob, kBlobRoleInput);
    if (!status.IsOk()) {
      LogResolveFailure("Input", "Type", layer_name, blob->GetDescriptor(),
                        blob->GetDescriptor().data_type);
      return status;
    }
  }
  return Status();
}

Status OpenCLLayerAcc::Forward(const std::vector<Blob*>&, const std::vector<Blob*>&) {
  // A failed enqueue ends the loop, but units enqueued before it stay in the queue.
  for (size_t i = 0; i < execute_units.size(); ++i) {
    if (skipped_units.count(static_cast<int>(i)) != 0)
      continue;
    const OpenCLExecuteUnit& unit = execute_units[i];
    Status status = EnqueueExecuteUnit(unit.kernel, unit.global_work_size, unit.local_work_size,
                                       context->CommandQueue(), op_name);
    if (!status.IsOk()) {
      DVX_LOGE("%s\n", status.description().c_str());
      return status;
    }
  }
  // NeedFlushQueue stands first so that the Forward is counted even when there is no queue.
  // clFlush submits the queued commands without waiting for them to finish.
  if (NeedFlushQueue() && context->CommandQueue() != nullptr)
    clFlush(context->CommandQueue()->get());
  return Status();
}

std::vector<int> OpenCLLayerAcc::SupportedDataFormats(int, int, int) {
  return {kDataFormatNHC4W4};
}

bool OpenCLLayerAcc::NeedFlushQueue() {
  // The count belongs to the context, so ten Forward calls spread over several layers lead to one
  // flush, at 10, 20 and so on.
  return context->AddAndGetFlushCount() % 10 == 0;
}

std::vector<int> OpenCLLayerAcc::SupportedDataTypes(int, int) {
  return {kFloat, kHalf};
}

// A blob whose type is still -1 gets the first supported type. The base list refuses int32 blobs,
// so an accelerator that takes them must override SupportedDataTypes or this method.
Status OpenCLLayerAcc::ResolveBlobDataType(Blob* blob, int role) {
  BlobDescriptor desc = blob->GetDescriptor();
  const std::vector<int> types = SupportedDataTypes(static_cast<int>(desc.dims.size()), role);
  if (types.empty())
    return Status(kErrDeviceAcc, "unsupported data type for device acc");
  if (desc.data_type == -1) {
    desc.data_type = types[0];
    blob->SetDescriptor(desc);
    return Status();
  }
  if (std::find(types.begin(), types.end(), desc.data_type) != types.end())
    return Status();
  return Status(kErrDeviceAcc, "unsupported data type for device acc");
}

}  // namespace dvx
}  // namespace mirava
