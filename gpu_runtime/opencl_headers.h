// The Khronos OpenCL C headers as the GPU runtime compiles them: the
// deprecated 1.x entry points (clCreateImage2D, clCreateCommandQueue) stay
// declared, since the forwarding functions of opencl_symbol_loader.cc define
// them. The target versions come from the library's compile definitions.
#ifndef GPU_RUNTIME_OPENCL_HEADERS_H_
#define GPU_RUNTIME_OPENCL_HEADERS_H_

#ifndef CL_USE_DEPRECATED_OPENCL_1_1_APIS
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#endif
#ifndef CL_USE_DEPRECATED_OPENCL_1_2_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#endif
#include <CL/cl.h>
#include <CL/cl_egl.h>

#endif  // GPU_RUNTIME_OPENCL_HEADERS_H_
