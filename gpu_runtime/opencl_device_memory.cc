/*
 * Creates OpenCL images and buffers and ties their release to C++ lifetimes. Image creation asks
 * the context's platform for its version and picks the matching API call, falling back to the
 * older one when the version cannot be read. Memory is then held either by an OpenCLMemoryHolder,
 * which frees an owned slot in its destructor, or by a shared_ptr whose deleter does the same. In
 * both cases the handle sits in a heap cell, and the OpenCL reference has to be released before
 * that cell is deleted.
 */
#include "gpu_runtime/opencl_device_memory.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "gpu_runtime/opencl_runtime.h"

namespace mirava {
namespace dvx {

namespace {

// Same encoding as ParseOpenCLPlatformVersion, so versions compare as plain integers: 1.1 is
// 65537, 1.2 is 65538 and 2.0 is 131072.
constexpr int kOpenCL12 = (1 << 16) | 2;

// Digits from `at`; false without any or on overflow.
bool ReadNumber(const std::string& text, size_t* at, int* value) {
  const size_t start = *at;
  int64_t number = 0;
  while (*at < text.size() && std::isdigit(static_cast<unsigned char>(text[*at]))) {
    number = number * 10 + (text[*at] - '0');
    // Tested after each digit, so number stays small however long the run of digits is. The cap
    // also keeps a minor version within its 16 bits, where it cannot carry into the major part.
    if (number > 0xFFFF)
      return false;
    ++*at;
  }
  *value = static_cast<int>(number);
  return *at > start;
}

// The platform version of the context's first device; false when a query
// fails or the text does not parse.
bool ContextPlatformVersion(cl_context context, int* version) {
  // The usual OpenCL two-step query: the first call asks for the size, the second fills storage of
  // that size. A result shorter than one device id means there is no devices[0] to read.
  size_t bytes = 0;
  if (clGetContextInfo(context, CL_CONTEXT_DEVICES, 0, nullptr, &bytes) != CL_SUCCESS ||
      bytes < sizeof(cl_device_id))
    return false;
  std::vector<cl_device_id> devices(bytes / sizeof(cl_device_id));
  if (clGetContextInfo(context, CL_CONTEXT_DEVICES, devices.size() * sizeof(cl_device_id),
                       devices.data(), nullptr) != CL_SUCCESS ||
      devices[0] == nullptr)
    return false;
  cl_platform_id platform = nullptr;
  if (clGetDeviceInfo(devices[0], CL_DEVICE_PLATFORM, sizeof(platform), &platform, nullptr) !=
          CL_SUCCESS ||
      platform == nullptr)
    return false;
  size_t length = 0;
  if (clGetPlatformInfo(platform, CL_PLATFORM_VERSION, 0, nullptr, &length) != CL_SUCCESS ||
      length == 0)
    return false;
  std::string text(length, '\0');
  if (clGetPlatformInfo(platform, CL_PLATFORM_VERSION, length, &text[0], nullptr) != CL_SUCCESS)
    return false;
  // The reported length counts the terminating null, which is cut off here. Without a null, find
  // returns npos and min keeps the full size.
  text.resize(std::min(text.size(), text.find('\0')));
  return ParseOpenCLPlatformVersion(text, version);
}

}  // namespace

// "OpenCL 2.1 abc" gives 2 * 65536 + 1 = 131073. *version is written on success alone, so a
// caller's default survives a refused text.
bool ParseOpenCLPlatformVersion(const std::string& text, int* version) {
  static const char kPrefix[] = "OpenCL ";
  const size_t prefix_length = sizeof(kPrefix) - 1;
  if (text.compare(0, prefix_length, kPrefix) != 0)
    return false;
  size_t at = prefix_length;
  int major = 0;
  int minor = 0;
  if (!ReadNumber(text, &at, &major) || at >= text.size() || text[at] != '.')
    return false;
  ++at;
  // The minor number must end the text or be followed by a space: "OpenCL 1.2" passes and "OpenCL
  // 1.2x" is refused.
  if (!ReadNumber(text, &at, &minor) || (at < text.size() && text[at] != ' '))
    return false;
  *version = major * 65536 + minor;
  return true;
}

void CreateOpenCLImage2D(cl_mem* slot,
                         cl_context context,
                         cl_mem_flags flags,
                         const cl_image_format& format,
                         size_t width,
                         size_t height,
                         size_t row_pitch,
                         void* host_pointer,
                         cl_int* error) {
  *slot = nullptr;
  int version = 0;
  cl_int code = CL_SUCCESS;
  cl_mem image = nullptr;
  if (ContextPlatformVersion(context, &version) && version >= kOpenCL12) {
    // Zeroing the descriptor matters: clCreateImage requires the mip level and sample counts,
    // which are not set here, to be 0.
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    desc.image_row_pitch = row_pitch;
    image = clCreateImage(context, flags, &format, &desc, host_pointer, &code);
  } else {
    image = clCreateImage2D(context, flags, &format, width, height, row_pitch, host_pointer, &code);
  }
  *slot = image;
  if (error != nullptr)
    *error = code;
}

OpenCLMemoryHolder::~OpenCLMemoryHolder() {
  // A holder that does not own its slot leaves both the cell and the OpenCL object to the caller.
  if (!owned_ || slot_ == nullptr ||
      (memory_type_ != kOpenCLMemoryBuffer && memory_type_ != kOpenCLMemoryImage))
    return;
  if (*slot_ != nullptr)
    clReleaseMemObject(*slot_);
  delete slot_;
}

void OpenCLMemoryHolder::SetData(cl_mem* slot, bool owned) {
  slot_ = slot;
  owned_ = owned;
}

// No reference is added to the returned handle, so the caller must not release it on the strength
// of this call.
cl_context RuntimeContext(OpenCLRuntime* runtime) {
  if (runtime == nullptr || runtime->Context() == nullptr)
    return nullptr;
  return (*runtime->Context())();
}

// Takes over the caller's reference without retaining another, so the caller must not release mem
// as well.
std::shared_ptr<cl_mem> ShareMem(cl_mem mem) {
  return std::shared_ptr<cl_mem>(new cl_mem(mem), [](cl_mem* slot) {
    if (*slot != nullptr)
      clReleaseMemObject(*slot);
    delete slot;
  });
}

std::shared_ptr<cl_mem> CreateSharedBuffer(cl_context context,
                                           cl_mem_flags flags,
                                           uint64_t bytes,
                                           cl_int* error) {
  *error = CL_INVALID_CONTEXT;
  // The error is preset before this test, so an early return already carries a code. Unlike in
  // CreateOpenCLImage2D, error must not be null.
  if (context == nullptr)
    return nullptr;
  cl_mem mem = clCreateBuffer(context, flags, static_cast<size_t>(bytes), nullptr, error);
  // Brings odd driver answers into one rule: a null result comes with a failure code, and a handle
  // returned along with an error is released rather than leaked.
  if (*error != CL_SUCCESS || mem == nullptr) {
    if (mem != nullptr)
      clReleaseMemObject(mem);
    if (*error == CL_SUCCESS)
      *error = CL_MEM_OBJECT_ALLOCATION_FAILURE;
    return nullptr;
  }
  return ShareMem(mem);
}

}  // namespace dvx
}  // namespace mirava
