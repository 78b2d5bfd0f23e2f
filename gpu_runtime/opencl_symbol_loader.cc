/*
 * Opens an OpenCL library with dlopen, fills one table of entry points from it, and defines
 * functions with the OpenCL names that forward through that table. Control runs from
 * LoadOpenCLLibrary through LoadLibrary to the table, and later from a forwarding function through
 * LoadedEntry back to the same table. The name list, the index enum and the table share one
 * numbering, so they must change together. The load has to succeed before the first OpenCL call,
 * since a forwarding function never starts a load itself and only reports an empty entry.
 */
#include "gpu_runtime/opencl_symbol_loader.h"

#include <dlfcn.h>

#include <mutex>

#include "gpu_runtime/status.h"

namespace mirava {
namespace dvx {

// Entry order: the resolution order, clEnqueueCopyImage's entry included.
const char* const OpenCLSymbolLoader::kSymbolNames[kSymbolCount] = {
    "clGetPlatformIDs",
    "clGetPlatformInfo",
    "clBuildProgram",
    "clEnqueueNDRangeKernel",
    "clSetKernelArg",
    "clReleaseKernel",
    "clCreateProgramWithSource",
    "clCreateBuffer",
    "clCreateImage2D",
    "clCreateImage3D",
    "clRetainKernel",
    "clCreateKernel",
    "clGetProgramInfo",
    "clFlush",
    "clFinish",
    "clReleaseProgram",
    "clRetainContext",
    "clGetContextInfo",
    "clCreateProgramWithBinary",
    "clCreateCommandQueue",
    "clGetCommandQueueInfo",
    "clReleaseCommandQueue",
    "clEnqueueMapBuffer",
    "clEnqueueMapImage",
    "clRetainProgram",
    "clGetProgramBuildInfo",
    "clEnqueueReadBuffer",
    "clEnqueueWriteBuffer",
    "clWaitForEvents",
    "clReleaseEvent",
    "clCreateContext",
    "clCreateContextFromType",
    "clReleaseContext",
    "clRetainCommandQueue",
    "clEnqueueUnmapMemObject",
    "clRetainMemObject",
    "clReleaseMemObject",
    "clGetDeviceInfo",
    "clGetDeviceIDs",
    "clRetainEvent",
    "clGetKernelWorkGroupInfo",
    "clGetEventInfo",
    "clGetEventProfilingInfo",
    "clGetImageInfo",
    "clEnqueueCopyImage",
    "clEnqueueCopyBufferToImage",
    "clEnqueueCopyImageToBuffer",
    "clCreateFromEGLImageKHR",
    "clEnqueueAcquireEGLObjectsKHR",
    "clEnqueueReleaseEGLObjectsKHR",
    "clEnqueueReadImage",
    "clRetainDevice",
    "clReleaseDevice",
    "clCreateImage",
    "clEnqueueAcquireGLObjects",
    "clEnqueueReleaseGLObjects",
    "clCreateFromGLTexture",
};

namespace {

// Positions in kSymbolNames, written out by hand: the compiler does not check that the two lists
// agree. A name inserted in one list only would shift the later entries, and a forwarding function
// would then call another OpenCL function through the wrong signature. For example,
// k_clGetDeviceIDs is 38 and kSymbolNames[38] is "clGetDeviceIDs". The enum is unscoped so that
// its values convert to the int that LoadedEntry takes.
enum SymbolIndex : int {
  k_clGetPlatformIDs,
  k_clGetPlatformInfo,
  k_clBuildProgram,
  k_clEnqueueNDRangeKernel,
  k_clSetKernelArg,
  k_clReleaseKernel,
  k_clCreateProgramWithSource,
  k_clCreateBuffer,
  // An entry needs no forwarding function below to matter: this name is still looked up at load,
  // and as a required one it can get a library refused.
  k_clCreateImage2D,
  k_clCreateImage3D,
  k_clRetainKernel,
  k_clCreateKernel,
  k_clGetProgramInfo,
  k_clFlush,
  k_clFinish,
  k_clReleaseProgram,
  k_clRetainContext,
  k_clGetContextInfo,
  k_clCreateProgramWithBinary,
  k_clCreateCommandQueue,
  k_clGetCommandQueueInfo,
  k_clReleaseCommandQueue,
  k_clEnqueueMapBuffer,
  k_clEnqueueMapImage,
  k_clRetainProgram,
  k_clGetProgramBuildInfo,
  k_clEnqueueReadBuffer,
  k_clEnqueueWriteBuffer,
  k_clWaitForEvents,
  k_clReleaseEvent,
  k_clCreateContext,
  k_clCreateContextFromType,
  k_clReleaseContext,
  k_clRetainCommandQueue,
  k_clEnqueueUnmapMemObject,
  k_clRetainMemObject,
  k_clReleaseMemObject,
  k_clGetDeviceInfo,
  k_clGetDeviceIDs,
  k_clRetainEvent,
  k_clGetKernelWorkGroupInfo,
  k_clGetEventInfo,
  k_clGetEventProfilingInfo,
  k_clGetImageInfo,
  k_clEnqueueCopyImage,
  k_clEnqueueCopyBufferToImage,
  k_clEnqueueCopyImageToBuffer,
  k_clCreateFromEGLImageKHR,
  k_clEnqueueAcquireEGLObjectsKHR,
  k_clEnqueueReleaseEGLObjectsKHR,
  k_clEnqueueReadImage,
  k_clRetainDevice,
  k_clReleaseDevice,
  // Index 53, the last required entry, because kRequiredCount is 54. A new required name has to go
  // at or before this point, with both counts raised by one.
  k_clCreateImage,
  // The optional entries start here, at index 54, and run to 56.
  k_clEnqueueAcquireGLObjects,
  k_clEnqueueReleaseGLObjects,
  k_clCreateFromGLTexture,
};

}  // namespace

namespace {

// The entry of a forwarding function; null (logged) when the library did not
// provide it or none is loaded.
void* LoadedEntry(int index) {
  // Entry does not check its index, so callers must pass a SymbolIndex value, 0 to 56. The lookup
  // is repeated on each forwarded call, so a load that succeeds later takes effect without any
  // further step.
  void* entry = OpenCLSymbolLoader::GetInstance()->Entry(index);
  if (!entry)
    DVX_LOGE("OpenCL API is null\n");
  // The pointer is untyped; the caller casts it to the signature of the function whose index it
  // passed, and nothing verifies that the two match.
  return entry;
}

}  // namespace

// Only copies the candidate list. No library is opened until a load is requested, so creating the
// instance cannot fail for want of OpenCL.
OpenCLSymbolLoader::OpenCLSymbolLoader() : candidates_(Candidates()) {}

// The language guarantees that the static is initialised once, even when several threads arrive
// together. The object is allocated and never deleted, so no destructor runs at exit while another
// static's destructor may still be releasing OpenCL handles.
OpenCLSymbolLoader* OpenCLSymbolLoader::GetInstance() {
  // Lives for the process: the forwarding functions may run until its end.
  static OpenCLSymbolLoader* const loader = new OpenCLSymbolLoader();
  return loader;
}

// Builds a new vector on each call, so changing the result does not affect the loader, which keeps
// its own copy. Only the last name has no slash, and that is what makes dlopen search for it
// instead of opening a fixed path.
std::vector<std::string> OpenCLSymbolLoader::Candidates() {
  return {"/usr/lib/libOpenCL.so",   "/usr/local/lib/libOpenCL.so", "/usr/local/lib/libpocl.so",
          "/usr/lib64/libOpenCL.so", "/usr/lib32/libOpenCL.so",     "libOpenCL.so"};
}

// Has an effect only before a successful load, because LoadOpenCLLibrary returns early once
// loaded_ is set. An empty list makes the next load attempt return false without opening anything.
void OpenCLSymbolLoader::SetCandidatesForTesting(const std::vector<std::string>& candidates) {
  candidates_ = candidates;
}

// Stops at the first candidate that LoadLibrary accepts, so the order of the list decides which
// library wins when several are installed. Calls after a success cost one test and open nothing.
bool OpenCLSymbolLoader::LoadOpenCLLibrary() {
  if (loaded_)
    return true;
  for (const std::string& path : candidates_) {
    // A path that does not exist and a library that lacks a required name both give false here,
    // and the loop moves on. If the first two candidates are absent and the third is complete, the
    // last three are never opened.
    if (LoadLibrary(path))
      return true;
  }
  // loaded_ is still false, so a later call goes through the whole list again.
  return false;
}

// Does not look at loaded_, so a direct call after a successful load would write the table again.
// That must not happen while other threads are inside the forwarding functions, which read the
// table without a lock.
bool OpenCLSymbolLoader::LoadLibrary(const std::string& path) {
  // RTLD_NOW binds the library's own undefined functions during the open. A library with an unmet
  // dependency is therefore rejected here, while the next candidate can still be tried, and not at
  // the first OpenCL call.
  handle_ = dlopen(path.c_str(), RTLD_NOW);
  if (!handle_)
    return false;
  // i indexes the name list and the table alike, which is what lets a SymbolIndex value find its
  // entry afterwards.
  for (int i = 0; i < kSymbolCount; ++i) {
    void* entry = dlsym(handle_, kSymbolNames[i]);
    if (!entry) {
      DVX_LOGE("load func (%s) from (%s) failed!\n", kSymbolNames[i], path.c_str());
      // Missing index 53, clCreateImage, refuses the library; missing index 54,
      // clEnqueueAcquireGLObjects, is logged and the loop goes on.
      if (i < kRequiredCount)
        return false;
    }
    // For a missing optional name this stores null. The store also replaces whatever an earlier
    // refused candidate left in the slot, so an accepted library's table never mixes pointers from
    // two libraries.
    entries_[i] = entry;
  }
  // Set only after the last name has been handled, so true means that the required entries are all
  // present.
  loaded_ = true;
  return true;
}

}  // namespace dvx
}  // namespace mirava

// The forwarding functions, with the OpenCL API's names and signatures (C
// linkage from the declarations of CL/cl.h). Hidden visibility (see
// CMakeLists.txt) keeps them from interposing on the loaded library's own.
using mirava::dvx::LoadedEntry;
using namespace mirava::dvx;  // the entry indexes

// The pattern for the functions below: fetch the entry, report CL_INVALID_OPERATION if it is null,
// otherwise pass the arguments on unchanged. The indexes used by these functions are all below 54,
// so after a complete load none of them finds a null entry.
cl_int CL_API_CALL clGetPlatformIDs(cl_uint num_entries,
                                    cl_platform_id* platforms,
                                    cl_uint* num_platforms) {
  // decltype only takes the type of the declaration in the OpenCL header, calling convention
  // included, and does not call this function, so there is no recursion. The index must name the
  // same function as the cast.
  auto function = reinterpret_cast<decltype(&clGetPlatformIDs)>(LoadedEntry(k_clGetPlatformIDs));
  if (!function) {
    // The output arguments are left untouched, so a caller must test the status before it reads
    // num_platforms.
    return CL_INVALID_OPERATION;
  }
  return function(num_entries, platforms, num_platforms);
}

// The usual two-step query works through the forwarder: a first call with a null param_value
// obtains the size in param_value_size_ret, and a second call fetches the value into a buffer of
// that size.
cl_int CL_API_CALL clGetPlatformInfo(cl_platform_id platform,
                                     cl_platform_info param_name,
                                     size_t param_value_size,
                                     void* param_value,
                                     size_t* param_value_size_ret) {
  auto function = reinterpret_cast<decltype(&clGetPlatformInfo)>(LoadedEntry(k_clGetPlatformInfo));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(platform, param_name, param_value_size, param_value, param_value_size_ret);
}

// With an empty entry num_devices is not written. That differs from a platform without a matching
// device, for which OpenCL returns CL_DEVICE_NOT_FOUND.
cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id platform,
                                  cl_device_type device_type,
                                  cl_uint num_entries,
                                  cl_device_id* devices,
                                  cl_uint* num_devices) {
  auto function = reinterpret_cast<decltype(&clGetDeviceIDs)>(LoadedEntry(k_clGetDeviceIDs));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(platform, device_type, num_entries, devices, num_devices);
}

// The type behind param_value depends on param_name, and the forwarder does not check it;
// param_value_size must cover that type, or OpenCL returns CL_INVALID_VALUE.
cl_int CL_API_CALL clGetDeviceInfo(cl_device_id device,
                                   cl_device_info param_name,
                                   size_t param_value_size,
                                   void* param_value,
                                   size_t* param_value_size_ret) {
  auto function = reinterpret_cast<decltype(&clGetDeviceInfo)>(LoadedEntry(k_clGetDeviceInfo));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(device, param_name, param_value_size, param_value, param_value_size_ret);
}

// The model for the functions that return a handle: failure is a null result, with the code in
// errcode_ret. pfn_notify and user_data go straight to the library, which may call back later and
// from another thread, so user_data must outlive the context.
cl_context CL_API_CALL clCreateContext(const cl_context_properties* properties,
                                       cl_uint num_devices,
                                       const cl_device_id* devices,
                                       void(CL_CALLBACK* pfn_notify)(const char* errinfo,
                                                                     const void* private_info,
                                                                     size_t cb,
                                                                     void* user_data),
                                       void* user_data,
                                       cl_int* errcode_ret) {
  auto function = reinterpret_cast<decltype(&clCreateContext)>(LoadedEntry(k_clCreateContext));
  if (!function) {
    // OpenCL lets the caller pass null for errcode_ret, so it is tested before the write; the null
    // handle still signals the failure.
    if (errcode_ret)
      *errcode_ret = CL_INVALID_OPERATION;
    return nullptr;
  }
  return function(properties, num_devices, devices, pfn_notify, user_data, errcode_ret);
}

// Drops one reference; the context goes away only when its count reaches zero and the objects
// attached to it are released. With an empty entry nothing is released.
cl_int CL_API_CALL clReleaseContext(cl_context context) {
  auto function = reinterpret_cast<decltype(&clReleaseContext)>(LoadedEntry(k_clReleaseContext));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(context);
}

cl_int CL_API_CALL clGetContextInfo(cl_context context,
                                    cl_context_info param_name,
                                    size_t param_value_size,
                                    void* param_value,
                                    size_t* param_value_size_ret) {
  auto function = reinterpret_cast<decltype(&clGetContextInfo)>(LoadedEntry(k_clGetContextInfo));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(context, param_name, param_value_size, param_value, param_value_size_ret);
}

// The library copies the source text into the program object, so strings may be freed after the
// call. A null lengths means that the strings end in a zero byte. The program still has to go
// through clBuildProgram before kernels can be created from it.
cl_program CL_API_CALL clCreateProgramWithSource(cl_context context,
                                                 cl_uint count,
                                                 const char** strings,
                                                 const size_t* lengths,
                                                 cl_int* errcode_ret) {
  auto function = reinterpret_cast<decltype(&clCreateProgramWithSource)>(
      LoadedEntry(k_clCreateProgramWithSource));
  if (!function) {
    if (errcode_ret)
      *errcode_ret = CL_INVALID_OPERATION;
    return nullptr;
  }
  return function(context, count, strings, lengths, errcode_ret);
}

// For CL_PROGRAM_BINARIES, param_value is an array of pointers to buffers that the caller has
// already allocated, sized from a preceding CL_PROGRAM_BINARY_SIZES query.
cl_int CL_API_CALL clGetProgramInfo(cl_program program,
                                    cl_program_info param_name,
                                    size_t param_value_size,
                                    void* param_value,
                                    size_t* param_value_size_ret) {
  auto function = reinterpret_cast<decltype(&clGetProgramInfo)>(LoadedEntry(k_clGetProgramInfo));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(program, param_name, param_value_size, param_value, param_value_size_ret);
}

// Takes a device as well as a program because build status and log are kept per device. It is the
// way to get the compiler's text after clBuildProgram has failed.
cl_int CL_API_CALL clGetProgramBuildInfo(cl_program program,
                                         cl_device_id device,
                                         cl_program_build_info param_name,
                                         size_t param_value_size,
                                         void* param_value,
                                         size_t* param_value_size_ret) {
  auto function =
      reinterpret_cast<decltype(&clGetProgramBuildInfo)>(LoadedEntry(k_clGetProgramBuildInfo));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(program, device, param_name, param_value_size, param_value, param_value_size_ret);
}

// Adds a reference that must be matched by one clReleaseProgram call.
cl_int CL_API_CALL clRetainProgram(cl_program program) {
  auto function = reinterpret_cast<decltype(&clRetainProgram)>(LoadedEntry(k_clRetainProgram));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(program);
}

cl_int CL_API_CALL clReleaseProgram(cl_program program) {
  auto function = reinterpret_cast<decltype(&clReleaseProgram)>(LoadedEntry(k_clReleaseProgram));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(program);
}

// With a null pfn_notify the call returns after the build has finished; with a callback it may
// return earlier, and user_data must stay valid until the callback has run. A real library can
// also return CL_INVALID_OPERATION here, for instance when kernels are still attached to the
// program, so only the log line tells that case from an empty entry.
cl_int CL_API_CALL clBuildProgram(cl_program program,
                                  cl_uint num_devices,
                                  const cl_device_id* device_list,
                                  const char* options,
                                  void(CL_CALLBACK* pfn_notify)(cl_program program,
                                                                void* user_data),
                                  void* user_data) {
  auto function = reinterpret_cast<decltype(&clBuildProgram)>(LoadedEntry(k_clBuildProgram));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(program, num_devices, device_list, options, pfn_notify, user_data);
}

// Needs a program that was built successfully, and kernel_name must match a kernel function in its
// source exactly. The new kernel starts with one reference, which clReleaseKernel gives back.
cl_kernel CL_API_CALL clCreateKernel(cl_program program,
                                     const char* kernel_name,
                                     cl_int* errcode_ret) {
  auto function = reinterpret_cast<decltype(&clCreateKernel)>(LoadedEntry(k_clCreateKernel));
  if (!function) {
    if (errcode_ret)
      *errcode_ret = CL_INVALID_OPERATION;
    return nullptr;
  }
  return function(program, kernel_name, errcode_ret);
}

cl_int CL_API_CALL clRetainKernel(cl_kernel kernel) {
  auto function = reinterpret_cast<decltype(&clRetainKernel)>(LoadedEntry(k_clRetainKernel));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(kernel);
}

cl_int CL_API_CALL clReleaseKernel(cl_kernel kernel) {
  auto function = reinterpret_cast<decltype(&clReleaseKernel)>(LoadedEntry(k_clReleaseKernel));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(kernel);
}

// OpenCL copies the bytes at arg_value before it returns, which is why
// OpenCLSplitLayerAcc::Reshape can pass the addresses of local variables. For a memory object,
// arg_value is the address of the cl_mem handle and arg_size is sizeof(cl_mem). Arguments stay set
// on the kernel until they are replaced, so concurrent use of one kernel object needs care by the
// caller.
cl_int CL_API_CALL clSetKernelArg(cl_kernel kernel,
                                  cl_uint arg_index,
                                  size_t arg_size,
                                  const void* arg_value) {
  auto function = reinterpret_cast<decltype(&clSetKernelArg)>(LoadedEntry(k_clSetKernelArg));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(kernel, arg_index, arg_size, arg_value);
}

// host_ptr has to agree with flags: it must be null unless CL_MEM_USE_HOST_PTR or
// CL_MEM_COPY_HOST_PTR is given. With the first of these the host memory must outlive the buffer.
cl_mem CL_API_CALL clCreateBuffer(cl_context context,
                                  cl_mem_flags flags,
                                  size_t size,
                                  void* host_ptr,
                                  cl_int* errcode_ret) {
  auto function = reinterpret_cast<decltype(&clCreateBuffer)>(LoadedEntry(k_clCreateBuffer));
  if (!function) {
    if (errcode_ret)
      *errcode_ret = CL_INVALID_OPERATION;
    return nullptr;
  }
  return function(context, flags, size, host_ptr, errcode_ret);
}

cl_int CL_API_CALL clRetainMemObject(cl_mem memobj) {
  auto function = reinterpret_cast<decltype(&clRetainMemObject)>(LoadedEntry(k_clRetainMemObject));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(memobj);
}

cl_int CL_API_CALL clReleaseDevice(cl_device_id device) {
  auto function = reinterpret_cast<decltype(&clReleaseDevice)>(LoadedEntry(k_clReleaseDevice));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(device);
}

// Serves buffers and images alike, since both are cl_mem. The memory is freed once the count is
// zero and queued commands that use the object have finished.
cl_int CL_API_CALL clReleaseMemObject(cl_mem memobj) {
  auto function =
      reinterpret_cast<decltype(&clReleaseMemObject)>(LoadedEntry(k_clReleaseMemObject));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(memobj);
}

cl_int CL_API_CALL clGetImageInfo(cl_mem image,
                                  cl_image_info param_name,
                                  size_t param_value_size,
                                  void* param_value,
                                  size_t* param_value_size_ret) {
  auto function = reinterpret_cast<decltype(&clGetImageInfo)>(LoadedEntry(k_clGetImageInfo));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(image, param_name, param_value_size, param_value, param_value_size_ret);
}

cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue command_queue) {
  auto function =
      reinterpret_cast<decltype(&clReleaseCommandQueue)>(LoadedEntry(k_clReleaseCommandQueue));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(command_queue);
}

// With blocking_read false the call returns before the data has arrived, so ptr must stay valid
// and unread until the event completes or the queue is finished.
cl_int CL_API_CALL clEnqueueReadBuffer(cl_command_queue command_queue,
                                       cl_mem buffer,
                                       cl_bool blocking_read,
                                       size_t offset,
                                       size_t size,
                                       void* ptr,
                                       cl_uint num_events_in_wait_list,
                                       const cl_event* event_wait_list,
                                       cl_event* event) {
  auto function =
      reinterpret_cast<decltype(&clEnqueueReadBuffer)>(LoadedEntry(k_clEnqueueReadBuffer));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(command_queue, buffer, blocking_read, offset, size, ptr, num_events_in_wait_list,
                  event_wait_list, event);
}

// With blocking_write false the library may still read ptr after the call returns, so the source
// must not be changed or freed until the command completes.
cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue command_queue,
                                        cl_mem buffer,
                                        cl_bool blocking_write,
                                        size_t offset,
                                        size_t size,
                                        const void* ptr,
                                        cl_uint num_events_in_wait_list,
                                        const cl_event* event_wait_list,
                                        cl_event* event) {
  auto function =
      reinterpret_cast<decltype(&clEnqueueWriteBuffer)>(LoadedEntry(k_clEnqueueWriteBuffer));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(command_queue, buffer, blocking_write, offset, size, ptr, num_events_in_wait_list,
                  event_wait_list, event);
}

// Returns a host pointer, not a handle, but reports errors in the same way as the create
// functions. With a non-blocking map the pointer must not be used until the map command has
// completed.
void* CL_API_CALL clEnqueueMapBuffer(cl_command_queue command_queue,
                                     cl_mem buffer,
                                     cl_bool blocking_map,
                                     cl_map_flags map_flags,
                                     size_t offset,
                                     size_t size,
                                     cl_uint num_events_in_wait_list,
                                     const cl_event* event_wait_list,
                                     cl_event* event,
                                     cl_int* errcode_ret) {
  auto function =
      reinterpret_cast<decltype(&clEnqueueMapBuffer)>(LoadedEntry(k_clEnqueueMapBuffer));
  if (!function) {
    if (errcode_ret)
      *errcode_ret = CL_INVALID_OPERATION;
    return nullptr;
  }
  return function(command_queue, buffer, blocking_map, map_flags, offset, size,
                  num_events_in_wait_list, event_wait_list, event, errcode_ret);
}

// mapped_ptr must be the pointer that an earlier map call returned for this same memobj. Host
// writes to the mapped region are only sure to be visible to kernels after the unmap command has
// completed.
cl_int CL_API_CALL clEnqueueUnmapMemObject(cl_command_queue command_queue,
                                           cl_mem memobj,
                                           void* mapped_ptr,
                                           cl_uint num_events_in_wait_list,
                                           const cl_event* event_wait_list,
                                           cl_event* event) {
  auto function =
      reinterpret_cast<decltype(&clEnqueueUnmapMemObject)>(LoadedEntry(k_clEnqueueUnmapMemObject));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(command_queue, memobj, mapped_ptr, num_events_in_wait_list, event_wait_list,
                  event);
}

// Limits such as CL_KERNEL_WORK_GROUP_SIZE depend on the kernel and the device together, so the
// result for one kernel cannot be reused for another.
cl_int CL_API_CALL clGetKernelWorkGroupInfo(cl_kernel kernel,
                                            cl_device_id device,
                                            cl_kernel_work_group_info param_name,
                                            size_t param_value_size,
                                            void* param_value,
                                            size_t* param_value_size_ret) {
  auto function = reinterpret_cast<decltype(&clGetKernelWorkGroupInfo)>(
      LoadedEntry(k_clGetKernelWorkGroupInfo));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(kernel, device, param_name, param_value_size, param_value, param_value_size_ret);
}

// Gives timestamps only if the queue was created with CL_QUEUE_PROFILING_ENABLE and the command
// has completed; otherwise the library returns CL_PROFILING_INFO_NOT_AVAILABLE.
cl_int CL_API_CALL clGetEventProfilingInfo(cl_event event,
                                           cl_profiling_info param_name,
                                           size_t param_value_size,
                                           void* param_value,
                                           size_t* param_value_size_ret) {
  auto function =
      reinterpret_cast<decltype(&clGetEventProfilingInfo)>(LoadedEntry(k_clGetEventProfilingInfo));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(event, param_name, param_value_size, param_value, param_value_size_ret);
}

// The size arrays hold work_dim elements each. A null local_work_size leaves the choice of group
// size to the library. The kernel uses the argument values set at the time of this call, so the
// arguments must be bound first.
cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue command_queue,
                                          cl_kernel kernel,
                                          cl_uint work_dim,
                                          const size_t* global_work_offset,
                                          const size_t* global_work_size,
                                          const size_t* local_work_size,
                                          cl_uint num_events_in_wait_list,
                                          const cl_event* event_wait_list,
                                          cl_event* event) {
  auto function =
      reinterpret_cast<decltype(&clEnqueueNDRangeKernel)>(LoadedEntry(k_clEnqueueNDRangeKernel));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(command_queue, kernel, work_dim, global_work_offset, global_work_size,
                  local_work_size, num_events_in_wait_list, event_wait_list, event);
}

// With an empty entry this returns at once without waiting, so the status must be checked before
// relying on the results of the commands.
cl_int CL_API_CALL clWaitForEvents(cl_uint num_events, const cl_event* event_list) {
  auto function = reinterpret_cast<decltype(&clWaitForEvents)>(LoadedEntry(k_clWaitForEvents));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(num_events, event_list);
}

cl_int CL_API_CALL clRetainEvent(cl_event event) {
  auto function = reinterpret_cast<decltype(&clRetainEvent)>(LoadedEntry(k_clRetainEvent));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(event);
}

// An event returned by an enqueue call holds a reference for the caller, so each one requested
// needs a release, or it leaks.
cl_int CL_API_CALL clReleaseEvent(cl_event event) {
  auto function = reinterpret_cast<decltype(&clReleaseEvent)>(LoadedEntry(k_clReleaseEvent));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(event);
}

// Only submits the queued commands to the device and does not wait for them; clFinish is the call
// that waits.
cl_int CL_API_CALL clFlush(cl_command_queue command_queue) {
  auto function = reinterpret_cast<decltype(&clFlush)>(LoadedEntry(k_clFlush));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(command_queue);
}

// Blocks until the commands queued so far have completed. An error return gives no such guarantee,
// so host memory used by non-blocking transfers must not be freed on the strength of the call
// alone.
cl_int CL_API_CALL clFinish(cl_command_queue command_queue) {
  auto function = reinterpret_cast<decltype(&clFinish)>(LoadedEntry(k_clFinish));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(command_queue);
}

// The older call that takes width, height and row pitch directly, while clCreateImage below takes
// them in a descriptor. Both are required names, so a library must export both to be accepted.
// image_row_pitch must be 0 when host_ptr is null.
cl_mem CL_API_CALL clCreateImage2D(cl_context context,
                                   cl_mem_flags flags,
                                   const cl_image_format* image_format,
                                   size_t image_width,
                                   size_t image_height,
                                   size_t image_row_pitch,
                                   void* host_ptr,
                                   cl_int* errcode_ret) {
  auto function = reinterpret_cast<decltype(&clCreateImage2D)>(LoadedEntry(k_clCreateImage2D));
  if (!function) {
    if (errcode_ret)
      *errcode_ret = CL_INVALID_OPERATION;
    return nullptr;
  }
  return function(context, flags, image_format, image_width, image_height, image_row_pitch,
                  host_ptr, errcode_ret);
}

// Profiling and out-of-order execution are chosen here through properties. Without the
// out-of-order flag, commands run in the order in which they were enqueued.
cl_command_queue CL_API_CALL clCreateCommandQueue(cl_context context,
                                                  cl_device_id device,
                                                  cl_command_queue_properties properties,
                                                  cl_int* errcode_ret) {
  auto function =
      reinterpret_cast<decltype(&clCreateCommandQueue)>(LoadedEntry(k_clCreateCommandQueue));
  if (!function) {
    if (errcode_ret)
      *errcode_ret = CL_INVALID_OPERATION;
    return nullptr;
  }
  return function(context, device, properties, errcode_ret);
}

// Origins and region have three elements each, even for 2D images, where the third origin is 0 and
// the third region element is 1. The "CopyImage" kernel named by the Split layer is a separate
// thing: a kernel built from a program, not this command.
cl_int CL_API_CALL clEnqueueCopyImage(cl_command_queue command_queue,
                                      cl_mem src_image,
                                      cl_mem dst_image,
                                      const size_t* src_origin,
                                      const size_t* dst_origin,
                                      const size_t* region,
                                      cl_uint num_events_in_wait_list,
                                      const cl_event* event_wait_list,
                                      cl_event* event) {
  auto function =
      reinterpret_cast<decltype(&clEnqueueCopyImage)>(LoadedEntry(k_clEnqueueCopyImage));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(command_queue, src_image, dst_image, src_origin, dst_origin, region,
                  num_events_in_wait_list, event_wait_list, event);
}

cl_int CL_API_CALL clRetainDevice(cl_device_id device) {
  auto function = reinterpret_cast<decltype(&clRetainDevice)>(LoadedEntry(k_clRetainDevice));
  if (!function) {
    return CL_INVALID_OPERATION;
  }
  return function(device);
}

// image_format gives the channel layout and image_desc the type and dimensions; the library reads
// both during the call. As the highest index with a forwarding function, 53, it is also the last
// one that the load check makes mandatory.
cl_mem CL_API_CALL clCreateImage(cl_context context,
                                 cl_mem_flags flags,
                                 const cl_image_format* image_format,
                                 const cl_image_desc* image_desc,
                                 void* host_ptr,
                                 cl_int* errcode_ret) {
  auto function = reinterpret_cast<decltype(&clCreateImage)>(LoadedEntry(k_clCreateImage));
  if (!function) {
    if (errcode_ret)
      *errcode_ret = CL_INVALID_OPERATION;
    return nullptr;
  }
  return function(context, flags, image_format, image_desc, host_ptr, errcode_ret);
}
