/* The part of the devices stand-in library (fake_opencl.c built with
 * FAKE_WITH_DEVICES) that answers: one platform whose GPU devices are the
 * table set by fake_opencl_set_devices (name and version text each), and a
 * context for any of them. Device queries other than the texts read as 0.
 * Enough for OpenCLRuntime::Init to choose and classify a device; nothing
 * here builds or runs a program. */
#include <stddef.h>
#include <string.h>

#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>

enum { kMaxDevices = 8 };

static int platform_token;
static int context_token;
/* Device i is the address of tokens[i]. */
static int tokens[kMaxDevices];
static const char* names[kMaxDevices];
static const char* versions[kMaxDevices];
static int device_count;

/* Copies `text` (with its NUL) the way the info queries do. */
static cl_int Text(const char* text, size_t size, void* value, size_t* size_out) {
  const size_t length = strlen(text) + 1;
  if (size_out != NULL)
    *size_out = length;
  if (value != NULL) {
    if (size < length)
      return CL_INVALID_VALUE;
    memcpy(value, text, length);
  }
  return CL_SUCCESS;
}

static int DeviceIndex(cl_device_id device) {
  for (int i = 0; i < device_count; ++i) {
    if ((void*)device == (void*)&tokens[i])
      return i;
  }
  return -1;
}

/* The GPU devices from now on: `count` (at most 8) names and version texts,
 * kept by pointer. */
void fake_opencl_set_devices(const char* const* device_names,
                             const char* const* device_versions,
                             int count) {
  device_count = count < kMaxDevices ? count : kMaxDevices;
  for (int i = 0; i < device_count; ++i) {
    names[i] = device_names[i];
    versions[i] = device_versions[i];
  }
}

cl_int clGetPlatformIDs(cl_uint entries, cl_platform_id* platforms, cl_uint* count) {
  if (count != NULL)
    *count = 1;
  if (platforms != NULL && entries > 0)
    platforms[0] = (cl_platform_id)&platform_token;
  return CL_SUCCESS;
}

cl_int clGetPlatformInfo(cl_platform_id platform,
                         cl_platform_info name,
                         size_t size,
                         void* value,
                         size_t* size_out) {
  (void)platform;
  if (name == CL_PLATFORM_VERSION)
    return Text("OpenCL 1.2 stand-in", size, value, size_out);
  return Text(name == CL_PLATFORM_NAME ? "Stand-in platform" : "", size, value, size_out);
}

cl_int clGetDeviceIDs(cl_platform_id platform,
                      cl_device_type type,
                      cl_uint entries,
                      cl_device_id* devices,
                      cl_uint* count) {
  (void)platform;
  if ((type & CL_DEVICE_TYPE_GPU) == 0 || device_count == 0)
    return CL_DEVICE_NOT_FOUND;
  if (count != NULL)
    *count = (cl_uint)device_count;
  for (cl_uint i = 0; devices != NULL && i < entries && i < (cl_uint)device_count; ++i)
    devices[i] = (cl_device_id)&tokens[i];
  return CL_SUCCESS;
}

cl_int clGetDeviceInfo(cl_device_id device,
                       cl_device_info name,
                       size_t size,
                       void* value,
                       size_t* size_out) {
  const int index = DeviceIndex(device);
  if (index < 0)
    return CL_INVALID_DEVICE;
  switch (name) {
    case CL_DEVICE_NAME:
      return Text(names[index], size, value, size_out);
    case CL_DEVICE_VERSION:
      return Text(versions[index], size, value, size_out);
    case CL_DEVICE_OPENCL_C_VERSION:
      return Text("OpenCL C 1.2", size, value, size_out);
    case CL_DEVICE_TYPE: {
      const cl_device_type type = CL_DEVICE_TYPE_GPU;
      if (size_out != NULL)
        *size_out = sizeof(type);
      if (value != NULL)
        memcpy(value, &type, sizeof(type));
      return CL_SUCCESS;
    }
    case CL_DEVICE_PLATFORM: {
      const cl_platform_id platform = (cl_platform_id)&platform_token;
      if (size_out != NULL)
        *size_out = sizeof(platform);
      if (value != NULL)
        memcpy(value, &platform, sizeof(platform));
      return CL_SUCCESS;
    }
    default:
      if (size_out != NULL)
        *size_out = size;
      if (value != NULL)
        memset(value, 0, size);
      return CL_SUCCESS;
  }
}

cl_int clRetainDevice(cl_device_id device) {
  (void)device;
  return CL_SUCCESS;
}

cl_int clReleaseDevice(cl_device_id device) {
  (void)device;
  return CL_SUCCESS;
}

cl_context clCreateContext(const cl_context_properties* properties,
                           cl_uint count,
                           const cl_device_id* devices,
                           void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*),
                           void* user_data,
                           cl_int* error) {
  (void)properties;
  (void)notify;
  (void)user_data;
  const int known = count == 1 && devices != NULL && DeviceIndex(devices[0]) >= 0;
  if (error != NULL)
    *error = known ? CL_SUCCESS : CL_INVALID_DEVICE;
  return known ? (cl_context)&context_token : NULL;
}

cl_int clRetainContext(cl_context context) {
  (void)context;
  return CL_SUCCESS;
}

cl_int clReleaseContext(cl_context context) {
  (void)context;
  return CL_SUCCESS;
}
