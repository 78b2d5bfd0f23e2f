/*
 * Converts between a GPU blob and a mat, which lies either in host memory or in an OpenCL object.
 * Both directions meet in Convert, which picks or builds a kernel, binds its arguments and
 * enqueues it. Host mats pass through a staging buffer: it is filled before the kernel when
 * converting from a mat, and read back after it when converting to one. Built kernels are cached
 * per direction, while arguments are bound anew on every call. Scale and bias reach the kernel as
 * two buffers for planar float mats and as two four-value vectors for the image-like ones.
 */
#include "gpu_runtime/opencl_blob_converter.h"

#include <cstdio>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_device_memory.h"
#include "gpu_runtime/opencl_runtime.h"
#include "gpu_runtime/raw_buffer.h"

namespace mirava {
namespace dvx {
namespace {

// The kernels read or write these buffers depending on the direction, and the host fills or reads
// them, so the memory is asked for in a host-accessible place.
constexpr cl_mem_flags kHostVisible = CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR;

// A device buffer in the runtime's context whose holder releases it with the
// last reference; null (logged) when creation fails, which it does for a
// size of 0 and for a runtime without a context yet.
std::shared_ptr<cl_mem> MakeBuffer(uint64_t bytes) {
  OpenCLRuntime* runtime = OpenCLRuntime::GetInstance();
  // The runtime may hold no context yet; a null one is then passed on, and creation fails through
  // the logged path below.
  const cl_context context = runtime->Context() ? (*runtime->Context())() : nullptr;
  cl_int error = CL_SUCCESS;
  std::shared_ptr<cl_mem> buffer = CreateSharedBuffer(context, kHostVisible, bytes, &error);
  if (!buffer)
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
  return buffer;
}

// Host mats use the staging buffer and its argument layout; an OpenCL mat is bound directly.
bool IsHostDevice(int device_type) {
  return device_type == kDeviceHost || device_type == kDeviceHost16 || device_type == kDeviceHost32;
}

// Ordered comparison: a NaN is neither unequal to 1 nor to 0.
bool OrderedUnequal(float a, float b) {
  return a < b || a > b;
}

// Tells UploadScaleBias whether the device already holds these values. Lists of different length
// count as different, so the empty record of a new converter differs from any list that has
// values.
bool SameValues(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (OrderedUnequal(a[i], b[i]))
      return false;
  }
  return true;
}

Status Refuse(const std::string& text) {
  return Status(kErrParam, text);
}

// The format must hold exactly one %d; text beyond 127 characters is cut.
std::string Formatted(const char* format, int value) {
  char text[128];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Logs a failed argument without changing the status the caller returns.
void LogArgError(cl_int error) {
  if (error != CL_SUCCESS)
    DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
}

// The size sent is sizeof(T), so T must be exactly the kernel's parameter type: an int for a dim,
// a cl_float4 for four scale or bias values.
template <typename T>
void SetArg(OpenCLExecuteUnit& unit, int index, const T& value) {
  LogArgError(clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(T), &value));
}

// The argument at `address`: a location holding a cl_mem.
void SetMemArg(OpenCLExecuteUnit& unit, int index, const void* address) {
  LogArgError(clSetKernelArg(unit.kernel(), static_cast<cl_uint>(index), sizeof(cl_mem), address));
}

// Host mat kernels, blob to mat; false with `refusal` set when none exists.
bool ToMatKernel(const BlobDescriptor& desc,
                 int mat_type,
                 std::string* program,
                 std::string* kernel,
                 std::string* refusal) {
  const int count = static_cast<int>(desc.dims.size());
  *program = "convert_to_mat";
  // The refusal text doubles as the result, so it must come in empty. Integer blobs are settled
  // first because they have kernels of their own, which cover just packed blobs of up to 4 dims.
  if (desc.data_type == kInt32) {
    if (desc.data_format == kDataFormatNHC4W4 && count <= 4 && mat_type == kMatNCInt32)
      *kernel = "IntBlobConvertToNCINT32";
    else if (desc.data_format == kDataFormatNHC4W4 && count <= 4 && mat_type == kMatNCHWFloat)
      *kernel = "IntBlobConvertToNCHW";
    else
      *refusal = "convert type not support yet";
    return refusal->empty();
  }
  if (desc.data_format == kDataFormatNHC4W4) {
    // Up to 4 dims each mat type has its own kernel in the common program. Blobs of 5 and 6 dims
    // convert to planar float only, and their kernels live in separate programs, so the program
    // name changes with the kernel's.
    if (count <= 4) {
      switch (mat_type) {
        case kMatN8UC3:
          *kernel = "ConvertToN8UC3";
          break;
        case kMatN8UC4:
          *kernel = "ConvertToN8UC4";
          break;
        case kMatNGray:
          *kernel = "ConvertToNGray";
          break;
        case kMatNCHWFloat:
          *kernel = "ConvertToNCHW";
          break;
        default:
          *refusal = "convert type not support yet";
      }
    } else if (count <= 6) {
      if (mat_type == kMatNCHWFloat) {
        *kernel = count == 5 ? "Blob5DConvertToNCHW" : "Blob6DConvertToNCHW";
        *program = count == 5 ? "blob_5d_convert_to_mat" : "blob_6d_convert_to_mat";
      } else {
        *refusal = Formatted(count == 5 ? "Blob-5D convert type not support mat type: %d"
                                        : "Blob-6D convert type not support mat type: %d",
                             mat_type);
      }
    } else {
      *refusal = "convert not support dims > 6";
    }
  } else if (desc.data_format == kDataFormatCNH4) {
    if (mat_type == kMatNCHWFloat)
      *kernel = "CNH4BlobConvertToNCHW";
    else
      *refusal = "CNH4 blob convert to mat not support yet";
  } else if (desc.data_format == kDataFormatNCHW) {
    if (mat_type == kMatNCHWFloat)
      *kernel = "NCHWBlobConvertToNCHW";
    else
      *refusal = "NCHW blob convert to mat not support yet";
  }
  // Another format gets no kernel name; building then fails.
  return refusal->empty();
}

bool FromMatKernel(const BlobDescriptor& desc,
                   int mat_type,
                   std::string* program,
                   std::string* kernel,
                   std::string* refusal) {
  const int count = static_cast<int>(desc.dims.size());
  *program = "convert_from_mat";
  // Not a mirror of ToMatKernel: an integer blob can be written out as planar float but is not
  // read from it, NV21 is accepted in this direction only, and a blob in NCHW format is refused
  // here.
  if (desc.data_type == kInt32) {
    if (desc.data_format == kDataFormatNHC4W4 && count <= 4 && mat_type == kMatNCInt32)
      *kernel = "IntBlobConvertFromNCINT32";
    else
      *refusal = "convert type not support yet";
    return refusal->empty();
  }
  if (desc.data_format == kDataFormatNHC4W4) {
    if (count <= 4) {
      switch (mat_type) {
        case kMatN8UC3:
          *kernel = "ConvertFromN8UC3";
          break;
        case kMatN8UC4:
          *kernel = "ConvertFromN8UC4";
          break;
        case kMatNGray:
          *kernel = "ConvertFromNGray";
          break;
        case kMatNNV21:
          *kernel = "ConvertFromNNV21";
          break;
        case kMatNCHWFloat:
          *kernel = "ConvertFromNCHW";
          break;
        default:
          *refusal = "convert type not support yet";
      }
    } else if (count <= 6) {
      if (mat_type == kMatNCHWFloat) {
        *kernel = count == 5 ? "Blob5DConvertFromNCHW" : "Blob6DConvertFromNCHW";
        *program = count == 5 ? "blob_5d_convert_from_mat" : "blob_6d_convert_from_mat";
      } else {
        *refusal = Formatted(count == 5 ? "Blob-5D convert type not support mat type: %d"
                                        : "Blob-6D convert type not support mat type: %d",
                             mat_type);
      }
    } else {
      *refusal = "convert not support dims > 6";
    }
  } else if (desc.data_format == kDataFormatCNH4) {
    if (mat_type == kMatNCHWFloat)
      *kernel = "CNH4BlobConvertFromNCHW";
    else
      *refusal = "CNH4 blob convert from mat not support yet";
  } else {
    *refusal = Formatted("blob convert from mat not support format: %d", desc.data_format);
  }
  return refusal->empty();
}

// Pads scale with 1 and bias with 0 to four values; false for more than four.
bool FourValues(MatConvertParam& param) {
  if (param.scale.size() > 4 || param.bias.size() > 4)
    return false;
  // Three scales {a,b,c} become {a,b,c,1}, and an empty list becomes all ones, which leaves the
  // values unscaled. The padding changes the argument itself, so SetConvertUnitArgs takes its
  // parameter by value; UploadScaleBias still sees the caller's list.
  param.scale.resize(4, 1.f);
  param.bias.resize(4, 0.f);
  return true;
}

// Reads four entries unchecked, so FourValues has to pass first.
cl_float4 Float4(const std::vector<float>& values) {
  return cl_float4{{values[0], values[1], values[2], values[3]}};
}

}  // namespace

// Keeps a plain pointer, so the blob must outlive the converter. All three buffers are sized here,
// from the descriptor the blob has at this moment. A failed allocation does not show until Convert
// or UploadScaleBias checks for it.
OpenCLBlobConverter::OpenCLBlobConverter(Blob* blob) : blob_(blob) {
  const BlobDescriptor& desc = blob->GetDescriptor();
  BlobHandleSize size = desc.data_format == kDataFormatNCHW ? GetBufferBlobHandleSize(desc)
                                                            : GetImageBlobHandleSize(desc);
  // The staging size is counted in 32-bit floats, whatever type the blob itself has.
  size.data_type = kFloat;
  staging_bytes_ = GetBlobHandleBytes(size);
  staging_ = MakeBuffer(staging_bytes_);
  // One 4-byte float per channel: 3 channels take 12 bytes. A blob of fewer than two dims counts
  // as one channel.
  channel_bytes_ = (desc.dims.size() >= 2 ? desc.dims[1] : 1) * 4;
  scale_ = MakeBuffer(channel_bytes_);
  bias_ = MakeBuffer(channel_bytes_);
}

OpenCLBlobConverter::~OpenCLBlobConverter() = default;

Status OpenCLBlobConverter::ConvertToMatSync(Mat& mat,
                                             MatConvertParam param,
                                             CommandQueueHolder* queue) {
  Status status = ConvertToMat(mat, param, queue);
  // The conversion may still be queued when ConvertToMat returns, so this waits until the whole
  // queue has run. A null queue is refused inside Convert and never gets here.
  if (status == kOk)
    clFinish(queue->get());
  return status;
}

Status OpenCLBlobConverter::ConvertFromMatSync(Mat& mat,
                                               MatConvertParam param,
                                               CommandQueueHolder* queue) {
  Status status = ConvertFromMat(mat, param, queue);
  // Waits only after success; a refused conversion returns its status at once.
  if (status == kOk)
    clFinish(queue->get());
  return status;
}

Status OpenCLBlobConverter::ConvertToMat(Mat& mat,
                                         MatConvertParam param,
                                         CommandQueueHolder* queue) {
  return Convert(Direction::kToMat, mat, param, queue);
}

Status OpenCLBlobConverter::ConvertFromMat(Mat& mat,
                                           MatConvertParam param,
                                           CommandQueueHolder* queue) {
  return Convert(Direction::kFromMat, mat, param, queue);
}

// The order of steps matters: the scale and bias flag feeds the cache key and the build options,
// the unit must exist before its arguments are bound, and the input data must be written before
// the kernel is enqueued.
Status OpenCLBlobConverter::Convert(Direction direction,
                                    Mat& mat,
                                    MatConvertParam& param,
                                    CommandQueueHolder* queue) {
  if (!staging_) {
    DVX_LOGE("OpenCLBlobConverter buffer allocate failed\n");
    return Status(kErrInvalidInput, "OpenCLBlobConverter buffer allocate failed!");
  }
  if (!queue) {
    DVX_LOGE("Get OpenCL command queue failed!\n");
    return Status(kErrInvalidInput, "Get OpenCL command queue failed!");
  }
  // Worked out afresh on each call. A scale of all 1 and a bias of all 0 leaves it false, and the
  // kernel is then built without that arithmetic.
  scale_bias_active_ = false;
  for (float value : param.scale)
    scale_bias_active_ |= OrderedUnequal(value, 1.f);
  for (float value : param.bias)
    scale_bias_active_ |= OrderedUnequal(value, 0.f);
  // Swapping red and blue, and scale and bias, are build options, so a change in either needs
  // another compiled kernel and with it another key.
  const std::string key = IntToString(mat.device_type) + "_" + IntToString(mat.mat_type) + "_" +
                          IntToString(blob_->GetDescriptor().data_format) + "_" +
                          BoolToString(param.swap_rb) + "_" + BoolToString(scale_bias_active_);
  // The key does not contain the direction; two caches keep a to-mat kernel from being used for
  // the opposite conversion.
  auto& cache = direction == Direction::kToMat ? to_mat_units_ : from_mat_units_;
  auto cached = cache.find(key);
  if (cached == cache.end()) {
    OpenCLExecuteUnit unit;
    Status status = CreateConvertUnit(direction, mat, param, &unit);
    if (status != kOk)
      return status;
    // Stored only once the build has succeeded, so a failed build is tried again on the next call.
    cached = cache.emplace(key, unit).first;
  }
  // A copy, so the work sizes set below stay out of the cached entry.
  OpenCLExecuteUnit unit = cached->second;
  Status status = SetConvertUnitArgs(unit, mat, param, direction);
  if (status != kOk)
    return status;
  // By now any device other than the host types and OpenCL has been refused, so this test agrees
  // with IsHostDevice.
  const bool host = mat.device_type != kDeviceOpenCL;
  const DimsVector& dims = blob_->GetDescriptor().dims;
  const int staging_bytes = static_cast<int>(staging_bytes_);
  if (direction == Direction::kFromMat && host) {
    status = WriteHostToBuffer(mat, *staging_, dims, staging_bytes, mat.mat_type, queue);
    if (status != kOk)
      return status;
  }
  // Runs even when the flag is false, so a planar float conversion needs a scale and a bias for
  // every channel, also when they are all 1 and 0. Writing after the arguments are bound is fine:
  // they name the buffers, and the contents count only once the kernel runs.
  if (mat.mat_type == kMatNCHWFloat) {
    status = UploadScaleBias(param, queue);
    if (status != kOk)
      return status;
  }
  status = EnqueueExecuteUnit(unit.kernel, unit.global_work_size, unit.local_work_size, queue,
                              "BlobConvert");
  if (status != kOk)
    return status;
  // The kernel has to be enqueued first, as its output lands in the staging buffer.
  if (direction == Direction::kToMat && host)
    return ReadBufferToHost(mat, *staging_, dims, staging_bytes, mat.mat_type, queue);
  return Status();
}

// Relies on Convert having set scale_bias_active_ for this very call. The kernel is chosen by
// device, then by blob and mat type.
Status OpenCLBlobConverter::CreateConvertUnit(Direction direction,
                                              const Mat& mat,
                                              const MatConvertParam& param,
                                              OpenCLExecuteUnit* unit) {
  const BlobDescriptor& desc = blob_->GetDescriptor();
  std::string program = direction == Direction::kToMat ? "convert_to_mat" : "convert_from_mat";
  std::string kernel;
  std::string refusal;
  if (IsHostDevice(mat.device_type)) {
    const bool found = direction == Direction::kToMat
                           ? ToMatKernel(desc, mat.mat_type, &program, &kernel, &refusal)
                           : FromMatKernel(desc, mat.mat_type, &program, &kernel, &refusal);
    if (!found)
      return Refuse(refusal);
  } else if (mat.device_type == kDeviceOpenCL) {
    // For OpenCL mats the four-channel type is an image and needs its own kernels; the grey type
    // reuses the names of the host case.
    if (mat.mat_type == kMatN8UC4)
      kernel = direction == Direction::kToMat ? "ConvertToN32FC4Image" : "ConvertFromN32FC4Image";
    else if (mat.mat_type == kMatNGray)
      kernel = direction == Direction::kToMat ? "ConvertToNGray" : "ConvertFromNGray";
    else
      return Refuse("convert type not support yet");
  } else {
    return Refuse("convert type not support yet");
  }
  std::set<std::string> options;
  if (param.swap_rb)
    options.insert("-DSWAP_RB");
  // CNH4 blobs convert only with scale 1 and bias 0; other values are refused rather than ignored.
  if (scale_bias_active_) {
    if (desc.data_format == kDataFormatCNH4)
      return Refuse("cnh4 not support scale and bias yet");
    options.insert("-DENABLE_SCALE_BIAS");
  }
  return CreateExecuteUnit(*unit, program, kernel, options);
}

Status OpenCLBlobConverter::SetConvertUnitArgs(OpenCLExecuteUnit& unit,
                                               const Mat& mat,
                                               MatConvertParam param,
                                               Direction direction) {
  const BlobDescriptor& desc = blob_->GetDescriptor();
  const DimsVector& dims = desc.dims;
  auto dim = [&dims](int index) { return DimsUtils::GetDim(dims, index); };
  const bool host = IsHostDevice(mat.device_type);
  int next = 0;
  // The work size helper follows the blob format and returns the first free argument index, from
  // which the rest are counted on. CNH4 excludes the 16-bit host type, and NCHW blobs need a host
  // mat.
  if (desc.data_format == kDataFormatNHC4W4) {
    next = SetExecuteUnit2DWorkSize(unit, dims);
  } else if (desc.data_format == kDataFormatCNH4 &&
             (mat.device_type == kDeviceHost || mat.device_type == kDeviceHost32)) {
    next = SetExecuteUnitCNH4WorkSize(unit, dims);
  } else if (desc.data_format == kDataFormatNCHW && host) {
    next = SetExecuteUnitNCHWWorkSize(unit, dims);
  } else {
    return Refuse("blob data format not support yet");
  }
  void* blob_base = blob_->GetMemoryRef().base;

  if (host) {
    // Blob first, staging buffer second, in both directions; the kernel decides which one it
    // reads.
    SetMemArg(unit, next++, blob_base);
    SetMemArg(unit, next++, staging_.get());
    // The dims sent depend on the format. A 4-D NHC4W4 blob and a planar float mat give, after the
    // work size: blob, staging, height, width, channels, scale buffer, bias buffer. NCHW blobs
    // skip height and width, and CNH4 sends height and batch.
    if (desc.data_format != kDataFormatNCHW)
      SetArg(unit, next++, dim(2));
    if (desc.data_format == kDataFormatNHC4W4) {
      SetArg(unit, next++, dim(3));
      if (dims.size() >= 5)
        SetArg(unit, next++, dim(4));
      if (dims.size() >= 6)
        SetArg(unit, next++, dim(5));
    } else if (desc.data_format == kDataFormatCNH4) {
      SetArg(unit, next++, dim(0));
    }
    if (mat.mat_type == kMatNCHWFloat || mat.mat_type == kMatNCInt32) {
      SetArg(unit, next++, dim(1));
      // A buffer that was not created is bound as a null memory object; for planar float,
      // UploadScaleBias then refuses the conversion before anything is enqueued.
      SetMemArg(unit, next++, scale_ ? scale_.get() : nullptr);
      SetMemArg(unit, next++, bias_ ? bias_.get() : nullptr);
      return Status();
    }
    // Reading a four-channel mat also needs the blob's channel count; writing one does not.
    if (mat.mat_type == kMatN8UC4 && direction == Direction::kFromMat)
      SetArg(unit, next++, dim(1));
    if (!FourValues(param))
      return Refuse("Cpu convert scale/bias is not valid");
    SetArg(unit, next++, Float4(param.scale));
    SetArg(unit, next++, Float4(param.bias));
    return Status();
  }

  // The two kinds of mat differ in argument order: grey binds the blob before the mat,
  // four-channel the mat before the blob. In both, mat.data is the address of a cl_mem handle.
  if (mat.mat_type == kMatNGray) {
    SetMemArg(unit, next++, blob_base);
    SetMemArg(unit, next++, mat.data);
    SetArg(unit, next++, dim(2));
    SetArg(unit, next++, dim(3));
  } else if (mat.mat_type == kMatN8UC4) {
    SetMemArg(unit, next++, mat.data);
    SetMemArg(unit, next++, blob_base);
    if (direction == Direction::kFromMat)
      SetArg(unit, next++, dim(1));
  } else {
    return Refuse("convert type not support yet");
  }
  if (!FourValues(param))
    return Refuse("Gpu convert scale/bias is not valid");
  SetArg(unit, next++, Float4(param.scale));
  SetArg(unit, next++, Float4(param.bias));
  return Status();
}

Status OpenCLBlobConverter::UploadScaleBias(const MatConvertParam& param,
                                            CommandQueueHolder* queue) {
  if (!scale_ || !bias_) {
    DVX_LOGE("scale buffer or bias buffer is null\n");
    return Status(kErrNullBuffer, "scale buffer or bias buffer is null");
  }
  if (param.scale.empty() || param.bias.empty()) {
    DVX_LOGE("scale or bias is invalid\n");
    return Status(kErrInvalidInput, "scale or bias is invalid");
  }
  const size_t channels = static_cast<size_t>(channel_bytes_ / 4);
  // The write below copies channel_bytes_ from each list, so a shorter list would be read past its
  // end. With 3 channels, 2 values are refused; a fourth value is accepted but not sent.
  if (param.scale.size() < channels || param.bias.size() < channels) {
    DVX_LOGE("scale or bias has fewer values than channels\n");
    return Status(kErrInvalidInput, "scale or bias has fewer values than channels");
  }
  auto upload = [&](const std::vector<float>& values, std::vector<float>& uploaded, cl_mem mem) {
    // Repeated conversions with the same values skip the transfer.
    if (SameValues(values, uploaded))
      return;
    // The blocking write lets the caller's list go away as soon as this returns.
    const cl_int error = clEnqueueWriteBuffer(queue->get(), mem, CL_TRUE, 0, channel_bytes_,
                                              values.data(), 0, nullptr, nullptr);
    if (error != CL_SUCCESS)
      DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
    uploaded = values;
  };
  upload(param.scale, uploaded_scale_, *scale_);
  upload(param.bias, uploaded_bias_, *bias_);
  return Status();
}

}  // namespace dvx
}  // namespace mirava
