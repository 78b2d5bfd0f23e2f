// BufferImageConverter: turns host-layout buffers already on the device
// (weights, per-channel arguments, constant tensors) into the images or packed
// buffers the layer kernels read, with one kernel of "buffer_to_image" or
// "buffer_to_buffer" chosen by the conversion type.
//
//   BufferImageConverter converter(OpenCLRuntime::GetInstance(), context->CommandQueue());
//   Status status = converter.ConvertBufferToImage(&weights, kConv2DFilter,
//                                                  {o, i, kh, kw}, &image, true);
//
// Threads: one thread at a time. Ownership: the converter owns its two units
// (kernels released with it); the memory holders are the caller's. With
// `wait` the call returns after clFinish, so the input may be released at
// once. Errors (Status): 0xA001 "type not support" for an unknown type (and
// Arg with other than one dim for buffers), a failed build's status (0xA006),
// a failed launch's status (0xA001).
#ifndef GPU_RUNTIME_BUFFER_IMAGE_CONVERTER_H_
#define GPU_RUNTIME_BUFFER_IMAGE_CONVERTER_H_

#include <string>

#include "gpu_runtime/dims_utils.h"
#include "gpu_runtime/opencl_device_memory.h"
#include "gpu_runtime/opencl_execute_unit.h"

namespace mirava {
namespace dvx {

class CommandQueueHolder;
class OpenCLRuntime;

enum BufferConvertType : int {
  kConv2DFilter = 0,
  kNHWCBuffer = 1,
  kArg = 2,
  kDWFilter = 3,
  kNCHWBuffer = 4,
  kLstmFilter = 6,
  kLstmBias = 7,
};

class BufferImageConverter {
 public:
  BufferImageConverter(OpenCLRuntime* runtime, CommandQueueHolder* queue)
      : runtime_(runtime), queue_(queue) {}

  // `output` must be a 2-D image of the type's layout size.
  Status ConvertBufferToImage(const OpenCLMemoryHolder* input,
                              int type,
                              const DimsVector& dims,
                              OpenCLMemoryHolder* output,
                              bool wait);
  OpenCLRuntime* runtime() const { return runtime_; }
  // Types kConv2DFilter, kDWFilter and kArg (with one dim).
  Status ConvertBufferToBuffer(const OpenCLMemoryHolder* input,
                               int type,
                               const DimsVector& dims,
                               OpenCLMemoryHolder* output,
                               bool wait);

 private:
  // Builds `unit` unless it already holds `kernel_name`.
  Status PrepareUnit(OpenCLExecuteUnit& unit,
                     std::string& built_name,
                     const char* program,
                     const std::string& kernel_name);
  Status Launch(OpenCLExecuteUnit& unit, const char* label, bool wait);

  OpenCLRuntime* runtime_;
  CommandQueueHolder* queue_;
  std::string image_kernel_name_;
  OpenCLExecuteUnit image_unit_;
  std::string buffer_kernel_name_;
  OpenCLExecuteUnit buffer_unit_;
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_BUFFER_IMAGE_CONVERTER_H_
