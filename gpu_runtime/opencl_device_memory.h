// Device memory: 2-D images made with the call the platform's OpenCL
// version allows (clCreateImage on OpenCL 1.2 or later, clCreateImage2D
// before), for the blob manager's images and the accelerators' own
// (weights, parameters, constants, intermediate images); OpenCLMemoryHolder,
// one buffer or image of an accelerator held through a heap slot; and
// buffers under shared ownership, released with their last owner.
//
//   cl_mem image = nullptr;
//   CreateOpenCLImage2D(&image, context, CL_MEM_READ_WRITE, format, w, h, 0, nullptr, &error);
//   auto holder = std::make_shared<OpenCLMemoryHolder>(kOpenCLMemoryImage);
//   holder->SetData(new cl_mem(image), true);  // released with the holder
//   std::shared_ptr<cl_mem> buffer = CreateSharedBuffer(context, CL_MEM_READ_WRITE, bytes, &error);
//
// Threads: any; each image call queries the context's platform. A holder
// belongs to one thread at a time.
// Ownership: an owned holder frees its slot and releases the slot's cl_mem;
// one that is not owned only points at the caller's.
// Errors: a null image or holder and the OpenCL error code.
//
// Departure from the described behaviour (CreateOpenCLImage2D): the device,
// platform and version queries were used unchecked and the version text was
// read from its eighth character on, past the end of a short or empty text.
// A failed query or a text that does not read as "OpenCL <major>.<minor>"
// now takes the pre-1.2 call, clCreateImage2D.
#ifndef GPU_RUNTIME_OPENCL_DEVICE_MEMORY_H_
#define GPU_RUNTIME_OPENCL_DEVICE_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "gpu_runtime/opencl_headers.h"

namespace mirava {
namespace dvx {

// major * 65536 + minor from a platform version text "OpenCL 1.2 ...";
// false when the text does not read that way.
bool ParseOpenCLPlatformVersion(const std::string& text, int* version);

// Creates a 2-D image in `context`: clCreateImage on platforms of OpenCL 1.2
// or later, clCreateImage2D otherwise (also when the version cannot be
// found). The image (or null) goes to *slot, the error code to *error when
// given.
void CreateOpenCLImage2D(cl_mem* slot,
                         cl_context context,
                         cl_mem_flags flags,
                         const cl_image_format& format,
                         size_t width,
                         size_t height,
                         size_t row_pitch,
                         void* host_pointer,
                         cl_int* error);

// The memory type of an OpenCLMemoryHolder.
enum OpenCLMemoryType : int {
  kOpenCLMemoryBuffer = 0,
  kOpenCLMemoryImage = 1,
};

class OpenCLMemoryHolder {
 public:
  // No slot, not owned; `memory_type` stays for the holder's life.
  explicit OpenCLMemoryHolder(int memory_type) : memory_type_(memory_type) {}
  OpenCLMemoryHolder(const OpenCLMemoryHolder&) = delete;
  OpenCLMemoryHolder& operator=(const OpenCLMemoryHolder&) = delete;
  // Only an owned holder with a slot, of type buffer or image: releases the
  // slot's cl_mem (when not null) and frees the slot (made with new).
  ~OpenCLMemoryHolder();

  // Stores `slot` (a pointer to the cl_mem) and `owned`; what the holder
  // pointed at before is left as it is.
  void SetData(cl_mem* slot, bool owned);

  // The slot, the value of a memory-object kernel argument; null at first.
  cl_mem* slot() const { return slot_; }
  // The slot's cl_mem, or null without a slot.
  cl_mem mem() const { return slot_ != nullptr ? *slot_ : nullptr; }
  int memory_type() const { return memory_type_; }
  bool owned() const { return owned_; }

 private:
  cl_mem* slot_ = nullptr;
  int memory_type_;
  bool owned_ = false;
};

class OpenCLRuntime;

// The runtime's context; null without a runtime or context.
cl_context RuntimeContext(OpenCLRuntime* runtime);

// `mem` under shared ownership: the last owner releases it (a null handle
// is kept, not released).
std::shared_ptr<cl_mem> ShareMem(cl_mem mem);

// A buffer of `bytes` in `context` under shared ownership; null with the
// OpenCL error in *error (CL_INVALID_CONTEXT without a context,
// CL_MEM_OBJECT_ALLOCATION_FAILURE for a null handle reported as success).
std::shared_ptr<cl_mem> CreateSharedBuffer(cl_context context,
                                           cl_mem_flags flags,
                                           uint64_t bytes,
                                           cl_int* error);

}  // namespace dvx
}  // namespace mirava

#endif  // GPU_RUNTIME_OPENCL_DEVICE_MEMORY_H_
