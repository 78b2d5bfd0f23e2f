// StagingBuffer: the host-mapped buffer of 32-bit floats through which the
// accelerators move constant data to the device. Fill creates it
// (CL_MEM_READ_ONLY | CL_MEM_ALLOC_HOST_PTR) in the runtime's context, maps
// it blocking on `queue`, zero-fills it, lets the caller write, and unmaps
// it; a conversion kernel then reads it through holder().
//
//   StagingBuffer staging;
//   Status status = staging.Fill(runtime, queue, count4, "", [&](float* data) { ... });
//
// Threads: the accelerator's. Ownership: the buffer is released with the
// object; holder() is a buffer holder that points at it without owning it.
// Errors: every OpenCL error is logged "E/dvx: OpenCL ERROR CODE : %d "
// and gives 0xA007 "OpenCL <label>malloc memory failed", 0xA008
// "OpenCL <label>MemMap failed" or 0xA009 "OpenCL <label>MemUnMap failed";
// `label` is "" or "Conv ".
#ifndef GPU_RUNTIME_INTERNAL_STAGING_BUFFER_H_
#define GPU_RUNTIME_INTERNAL_STAGING_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

#include "gpu_runtime/opencl_context.h"
#include "gpu_runtime/opencl_device_memory.h"
#include "gpu_runtime/opencl_runtime.h"
#include "gpu_runtime/status.h"

namespace mirava {
namespace dvx {

class StagingBuffer {
 public:
  StagingBuffer() { holder_.SetData(&buffer_, false); }
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;
  ~StagingBuffer() {
    if (buffer_)
      clReleaseMemObject(buffer_);
  }

  Status Fill(OpenCLRuntime* runtime,
              CommandQueueHolder* queue,
              size_t count,
              const std::string& label,
              const std::function<void(float* data)>& write) {
    const size_t bytes = count * sizeof(float);
    cl_int error = CL_SUCCESS;
    if (runtime == nullptr || runtime->Context() == nullptr || queue == nullptr) {
      DVX_LOGE("OpenCL ERROR CODE : %d \n", CL_INVALID_CONTEXT);
      return Status(kErrOpenCLMalloc, "OpenCL " + label + "malloc memory failed");
    }
    buffer_ = clCreateBuffer((*runtime->Context())(), CL_MEM_READ_ONLY | CL_MEM_ALLOC_HOST_PTR,
                             bytes, nullptr, &error);
    if (error != CL_SUCCESS || buffer_ == nullptr) {
      DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
      return Status(kErrOpenCLMalloc, "OpenCL " + label + "malloc memory failed");
    }
    void* mapped = clEnqueueMapBuffer(queue->get(), buffer_, CL_TRUE, CL_MAP_WRITE, 0, bytes, 0,
                                      nullptr, nullptr, &error);
    if (error != CL_SUCCESS || mapped == nullptr) {
      DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
      return Status(kErrOpenCLMemMap, "OpenCL " + label + "MemMap failed");
    }
    float* data = static_cast<float*>(mapped);
    std::fill(data, data + count, 0.f);
    write(data);
    error = clEnqueueUnmapMemObject(queue->get(), buffer_, mapped, 0, nullptr, nullptr);
    if (error != CL_SUCCESS) {
      DVX_LOGE("OpenCL ERROR CODE : %d \n", error);
      return Status(kErrOpenCLMemUnmap, "OpenCL " + label + "MemUnMap failed");
    }
    return Status();
  }

  const OpenCLMemoryHolder* holder() const { return &holder_; }

 private:
  cl_mem buffer_ = nullptr;
  OpenCLMemoryHolder holder_{kOpenCLMemoryBuffer};
};

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_INTERNAL_STAGING_BUFFER_H_
