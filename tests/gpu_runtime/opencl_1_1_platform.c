/* A stand-in OpenCL library for the image-creation test: the machine's own
 * library (linked, so every other name resolves to it through this
 * library's dependencies) behind a platform that calls itself OpenCL 1.1
 * while opencl_1_1_platform_set(1) is in force, with a count of the calls
 * of each image-creation entry point. The loader is pointed at it through
 * MIRAVA_TEST_OPENCL_STAND_IN. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#include <CL/cl.h>

static int version_1_1 = 1;
static int image2d_calls;
static int image_calls;

static void* Next(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

cl_int clGetPlatformInfo(cl_platform_id platform,
                         cl_platform_info name,
                         size_t size,
                         void* value,
                         size_t* size_out) {
  typedef cl_int (*Function)(cl_platform_id, cl_platform_info, size_t, void*, size_t*);
  static const char kVersion[] = "OpenCL 1.1 stand-in";
  if (name != CL_PLATFORM_VERSION || !version_1_1)
    return ((Function)Next("clGetPlatformInfo"))(platform, name, size, value, size_out);
  if (size_out != NULL)
    *size_out = sizeof(kVersion);
  if (value != NULL) {
    if (size < sizeof(kVersion))
      return CL_INVALID_VALUE;
    memcpy(value, kVersion, sizeof(kVersion));
  }
  return CL_SUCCESS;
}

cl_mem clCreateImage2D(cl_context context,
                       cl_mem_flags flags,
                       const cl_image_format* format,
                       size_t width,
                       size_t height,
                       size_t row_pitch,
                       void* host_pointer,
                       cl_int* error) {
  typedef cl_mem (*Function)(cl_context, cl_mem_flags, const cl_image_format*, size_t, size_t,
                             size_t, void*, cl_int*);
  ++image2d_calls;
  return ((Function)Next("clCreateImage2D"))(context, flags, format, width, height, row_pitch,
                                             host_pointer, error);
}

cl_mem clCreateImage(cl_context context,
                     cl_mem_flags flags,
                     const cl_image_format* format,
                     const cl_image_desc* desc,
                     void* host_pointer,
                     cl_int* error) {
  typedef cl_mem (*Function)(cl_context, cl_mem_flags, const cl_image_format*,
                             const cl_image_desc*, void*, cl_int*);
  ++image_calls;
  return ((Function)Next("clCreateImage"))(context, flags, format, desc, host_pointer, error);
}

/* 1: the platform version reads "OpenCL 1.1 stand-in"; 0: the machine's. */
void opencl_1_1_platform_set(int on) {
  version_1_1 = on;
}

/* The calls so far: clCreateImage2D's in [0], clCreateImage's in [1]. */
void opencl_1_1_platform_image_calls(int* calls) {
  calls[0] = image2d_calls;
  calls[1] = image_calls;
}
