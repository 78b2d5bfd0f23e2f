// The device-memory operations of OpenCLLayerAcc: per-channel parameters,
// constant input blobs and blob images.
#include <cstring>
#include <string>

#include "gpu_runtime/buffer_image_converter.h"
#include "gpu_runtime/internal/staging_buffer.h"
#include "gpu_runtime/opencl_device_memory.h"
#include "gpu_runtime/opencl_layer_acc.h"

namespace mirava {
namespace dvx {

namespace {

// CreateConstantBlob sizes its staging buffer from dims 0 to 4, so a sixth dimension would be left
// out of the size.
constexpr int kMaxConstantDims = 5;

// Rounds up to whole groups of four: 4 gives 1, 5 gives 2. Expects a value that is not negative.
int UpDiv4(int value) {
  return (value + 3) / 4;
}

cl_channel_type ChannelTypeOfPrecision(OpenCLRuntime* runtime) {
  return runtime->GetPrecision() == 1 ? CL_FLOAT : CL_HALF_FLOAT;
}

}  // namespace

std::shared_ptr<OpenCLMemoryHolder> MakeOwnedMemoryHolder(int memory_type, cl_mem mem) {
  auto holder = std::make_shared<OpenCLMemoryHolder>(memory_type);
  if (mem != nullptr)
    holder->SetData(new cl_mem(mem), true);
  return holder;
}

cl_mem CreateRgbaImage2D(OpenCLRuntime* runtime,
                         cl_mem_flags flags,
                         cl_channel_type channel_type,
                         size_t width,
                         size_t height,
                         cl_int* error) {
  *error = CL_INVALID_CONTEXT;
  if (runtime == nullptr || runtime->Context() == nullptr)
    return nullptr;
  const cl_image_format format = {CL_RGBA, channel_type};
  cl_mem image = nullptr;
  // The row pitch is 0 because OpenCL requires that when no host pointer is given.
  CreateOpenCLImage2D(&image, (*runtime->Context())(), flags, format, width, height, 0, nullptr,
                      error);
  return image;
}

Status OpenCLLayerAcc::UploadChannelParams(const RawBuffer& raw,
                                           std::shared_ptr<OpenCLMemoryHolder>& destination,
                                           int count,
                                           bool has_data,
                                           bool shared) {
  // Owns the widened copy that values may point into, so it has to live until the upload below has
  // returned.
  std::shared_ptr<float[]> converted;
  const float* values = nullptr;
  if (has_data) {
    int available = 0;
    // Float data is read in place. Other types go through RawBufferToFloat, and the number of
    // values then follows from the size of the original element: 12 bytes of half hold 6 values.
    if (raw.GetDataType() == kFloat) {
      values = reinterpret_cast<const float*>(raw.data());
      available = raw.GetBytesSize() / static_cast<int>(sizeof(float));
    } else {
      converted = RawBufferToFloat(raw);
      values = converted.get();
      const int element = GetBytes(raw.GetDataType());
      available = element > 0 ? raw.GetBytesSize() / element : 0;
    }
    if (values == nullptr)
      return Status(kErrOpenCLAccInit, "pointer is null");
    // A shared value needs one entry whatever the count. With 4 floats for 6 channels the unshared
    // case is refused here, before the staging callback could read past the raw data.
    const int needed = shared ? 1 : count;
    if (available < needed) {
      DVX_LOGE("raw buffer holds %d values, %d needed\n", available, needed);
      return Status(kErrParam, "raw buffer holds fewer values than channels");
    }
  }
  Status status = CreateChannelParamMemory(values, destination, count, has_data, shared);
  if (!status.IsOk())
    DVX_LOGE("%s\n", status.description().c_str());
  return status;
}

// Stages the values as floats, creates an image or a buffer in the runtime's precision and lets
// the converter fill it. For 6 channels count4 is 8, which makes an image of 2 x 1 texels, or a
// buffer of 16 bytes in half and 32 in float.
Status OpenCLLayerAcc::CreateChannelParamMemory(const float* values,
                                                std::shared_ptr<OpenCLMemoryHolder>& destination,
                                                int count,
                                                bool /*has_data*/,
                                                bool shared) {
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  const int count4 = UpDiv4(count) * 4;
  StagingBuffer staging;
  // The callback writes at most the first count floats. The zeros behind them, and those for a
  // null values pointer, must already be in the staging memory when Fill calls it.
  Status status = staging.Fill(runtime, context->CommandQueue(), static_cast<size_t>(count4), "",
                               [&](float* data) {
                                 if (values == nullptr)
                                   return;
                                 for (int i = 0; i < count; ++i)
                                   data[i] = shared ? values[0] : values[i];
                               });
  if (!status.IsOk())
    return status;

  BufferImageConverter converter(runtime, context->CommandQueue());
  cl_int error = CL_SUCCESS;
  if (use_buffer) {
    destination = MakeOwnedMemoryHolder(kOpenCLMemoryBuffer, nullptr);
    const size_t element = runtime->GetPrecision() == 1 ? 4 : 2;
    cl_mem buffer = clCreateBuffer((*runtime->Context())(), CL_MEM_READ_WRITE,
                                   static_cast<size_t>(count4) * element, nullptr, &error);
    if (error != CL_SUCCESS || buffer == nullptr) {
      DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
      if (buffer)
        clReleaseMemObject(buffer);
      return Status(kErrOpenCLMalloc, "OpenCL malloc memory failed");
    }
    destination->SetData(new cl_mem(buffer), true);
    // The final true makes the call wait for the conversion. The staging buffer is released when
    // this method returns, so the device must have finished reading it by then.
    return converter.ConvertBufferToBuffer(staging.holder(), kArg, {count}, destination.get(),
                                           true);
  }
  cl_mem image = CreateRgbaImage2D(runtime, CL_MEM_READ_WRITE, ChannelTypeOfPrecision(runtime),
                                   static_cast<size_t>(UpDiv4(count)), 1, &error);
  if (error != CL_SUCCESS || image == nullptr) {
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
    if (image)
      clReleaseMemObject(image);
    return Status(kErrOpenCLMalloc, "OpenCL malloc memory failed");
  }
  // The holder owns the image before the conversion starts, so a failed conversion needs no
  // release here.
  destination = MakeOwnedMemoryHolder(kOpenCLMemoryImage, image);
  return converter.ConvertBufferToImage(staging.holder(), kArg, {count}, destination.get(), true);
}

Status OpenCLLayerAcc::UploadConstantBlobs(const std::vector<Blob*>& inputs, bool only_flagged) {
  return UploadConstantBlobsAs(inputs, only_flagged, [](std::shared_ptr<RawBuffer>* raw) {
    // A null entry also passes, so that CreateConstantBlob reports it as an error instead of the
    // input being skipped.
    return !(*raw && (*raw)->GetDataType() == kInt32);
  });
}

Status OpenCLLayerAcc::UploadConstantBlobsAs(
    const std::vector<Blob*>& inputs,
    bool only_flagged,
    const std::function<bool(std::shared_ptr<RawBuffer>*)>& prepare) {
  // New blobs go into a copy of the map, which replaces the member only after the last input has
  // succeeded.
  std::map<std::string, std::shared_ptr<Blob>> blobs = const_blob_map;
  if (const_resource == nullptr)
    return Status();
  for (Blob* input : inputs) {
    const std::string name = input->GetDescriptor().name;
    auto entry = const_resource->find(name);
    if (entry == const_resource->end())
      continue;
    if (only_flagged && const_resource_flags != nullptr && const_resource_flags->count(name) == 0)
      continue;
    std::shared_ptr<RawBuffer> raw = entry->second;
    if (!prepare(&raw))
      continue;
    std::shared_ptr<Blob> blob;
    Status status = CreateConstantBlob(raw.get(), blob, kDataFormatNHC4W4);
    if (!status.IsOk())
      return status;
    blob->SetFlag(2);
    blobs[name] = blob;
    const BlobMemoryRef memory = blob->GetMemoryRef();
    // The input receives only the address of the memory, not a share in it; the entry in
    // const_blob_map is what keeps the image alive while the input uses it.
    input->SetMemoryRef(memory.base, memory.bytes_offset);
    input->SetDescriptor(blob->GetDescriptor());
  }
  const_blob_map = blobs;
  return Status();
}

// Copies the raw values as floats into a staging buffer, then converts them into a new image that
// the resulting blob owns. The raw buffer is checked before anything is staged, and destination is
// written only at the end, so a failure leaves it as it was.
Status OpenCLLayerAcc::CreateConstantBlob(const RawBuffer* raw,
                                          std::shared_ptr<Blob>& destination,
                                          int data_format) {
  if (raw == nullptr || raw->GetBufferDims().size() > kMaxConstantDims)
    return Status(kErrParam, "raw buffer for opencl blob is invalid");
  std::shared_ptr<float[]> converted;
  const float* values = nullptr;
  if (raw->GetDataType() == kFloat) {
    values = reinterpret_cast<const float*>(raw->data());
  } else if (raw->GetDataType() == kHalf) {
    converted = RawBufferToFloat(*raw);
    values = converted.get();
  } else {
    return Status(kErrParam, "data type for opencl blob is invalid");
  }
  if (values == nullptr)
    return Status(kErrOpenCLAccInit, "pointer is null");
  if (data_format != kDataFormatNHC4W4)
    return Status(kErrParam, "only NHC4W4 blob is supported for now");
  const DimsVector dims = raw->GetBufferDims();
  const int count = DimsUtils::Count(dims);
  if (count < 1)
    return Status(kErrParam, "raw buffer for opencl blob is empty");
  // Holding fewer values than the dims promise would read past the bytes.
  const int element = raw->GetDataType() == kFloat ? 4 : 2;
  if (raw->GetBytesSize() / element < count)
    return Status(kErrParam, "raw buffer holds fewer values than its dims");

  auto dim = [&dims](int index) { return index < static_cast<int>(dims.size()) ? dims[index] : 1; };
  // Channels are rounded up to whole groups of four and missing dims count as 1. Dims 1, 6, 10, 10
  // hold 600 values, while 1 * 2 * 10 * 10 * 4 * 1 makes room for 800, so the copy fits.
  const size_t staged = static_cast<size_t>(dim(0)) * UpDiv4(dim(1)) * dim(2) * dim(3) * 4 * dim(4);
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  StagingBuffer staging;
  Status status = staging.Fill(runtime, context->CommandQueue(), staged, "", [&](float* data) {
    std::memcpy(data, values, static_cast<size_t>(count) * sizeof(float));
  });
  if (!status.IsOk())
    return status;

  BlobDescriptor desc;
  desc.device_type = kDeviceOpenCL;
  // The image follows the runtime's precision, not the raw type: half constants become float
  // images in a float runtime.
  desc.data_type = runtime->GetPrecision() == 1 ? kFloat : kHalf;
  desc.data_format = kDataFormatNHC4W4;
  desc.dims = dims;
  cl_mem image = nullptr;
  status = AllocateBlobImage(runtime, desc, &image);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    return status;
  }
  OpenCLMemoryHolder target(kOpenCLMemoryImage);
  // The holder only borrows the local handle and does not release the image. The failure path
  // below therefore does so itself, and on success MakeImageBlob takes the handle over.
  target.SetData(&image, false);
  BufferImageConverter converter(runtime, context->CommandQueue());
  status = converter.ConvertBufferToImage(staging.holder(), kNCHWBuffer, dims, &target, true);
  if (!status.IsOk()) {
    DVX_LOGE("%s\n", status.description().c_str());
    clReleaseMemObject(image);
    return status;
  }
  destination = MakeImageBlob(desc, &image);
  return Status();
}

// On entry *image must be null or a valid handle, because a handle found there is released once
// creation has been tried, whether it worked or not. If the extents are not two, it is kept.
Status OpenCLLayerAcc::AllocateBlobImage(OpenCLRuntime* runtime,
                                         const BlobDescriptor& desc,
                                         cl_mem* image) {
  const BlobHandleSize size = GetImageBlobHandleSize(desc);
  if (size.extents.size() != 2)
    return Status(kErrParam, "calculate 2d cl image size failed");
  cl_int error = CL_SUCCESS;
  cl_mem created = CreateRgbaImage2D(
      runtime, CL_MEM_READ_WRITE, desc.data_type == kHalf ? CL_HALF_FLOAT : CL_FLOAT,
      static_cast<size_t>(size.extents[0]), static_cast<size_t>(size.extents[1]), &error);
  if (*image != nullptr)
    clReleaseMemObject(*image);
  *image = created;
  if (error != CL_SUCCESS) {
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
    return Status(kErrOpenCLMalloc, "OpenCL allocate image2d failed");
  }
  return Status();
}

std::shared_ptr<Blob> OpenCLLayerAcc::MakeImageBlob(const BlobDescriptor& desc, cl_mem* image) {
  // The blob's memory base is the address of a slot holding the cl_mem; the
  // slot lives on the heap as long as the blob.
  cl_mem* slot = new cl_mem(*image);
  *image = nullptr;
  Blob* blob = new Blob(desc, slot);
  // The deleter reads the slot when it runs, so it releases the handle the slot holds by then. The
  // blob goes first because its memory base points at the slot.
  return std::shared_ptr<Blob>(blob, [slot](Blob* owned) {
    delete owned;
    if (*slot)
      clReleaseMemObject(*slot);
    delete slot;
  });
}

}  // namespace dvx
}  // namespace mirava
