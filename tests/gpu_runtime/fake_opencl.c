/* A stand-in OpenCL library for the loader's tests: every entry point is an
 * empty function. FAKE_WITHOUT_PLATFORM_IDS leaves out clGetPlatformIDs (a
 * required name); FAKE_WITH_OPTIONAL adds the three optional names. Nothing
 * calls these functions. FAKE_WITH_DEVICES leaves out the platform, device
 * and context names that fake_opencl_devices.c answers. */

#if !defined(FAKE_WITHOUT_PLATFORM_IDS) && !defined(FAKE_WITH_DEVICES)
void clGetPlatformIDs(void) {}
#endif
#ifndef FAKE_WITH_DEVICES
/* Each FAKE_WITH_DEVICES guard drops a name that fake_opencl_devices.c defines itself. The two
   lists must match: a name kept in both is defined twice when they are linked together, and a name
   dropped here but not defined there is absent from the library. */
void clGetPlatformInfo(void) {}
#endif
/* C exports the plain identifier, so a lookup by name finds the function whatever its signature.
   Including CL/cl.h here would make these void(void) definitions conflict with its prototypes. */
void clBuildProgram(void) {}
void clEnqueueNDRangeKernel(void) {}
void clSetKernelArg(void) {}
void clReleaseKernel(void) {}
void clCreateProgramWithSource(void) {}
void clCreateBuffer(void) {}
void clCreateImage2D(void) {}
void clCreateImage3D(void) {}
void clRetainKernel(void) {}
void clCreateKernel(void) {}
void clGetProgramInfo(void) {}
void clFlush(void) {}
void clFinish(void) {}
void clReleaseProgram(void) {}
#ifndef FAKE_WITH_DEVICES
void clRetainContext(void) {}
#endif
void clGetContextInfo(void) {}
void clCreateProgramWithBinary(void) {}
void clCreateCommandQueue(void) {}
void clGetCommandQueueInfo(void) {}
void clReleaseCommandQueue(void) {}
void clEnqueueMapBuffer(void) {}
void clEnqueueMapImage(void) {}
void clRetainProgram(void) {}
void clGetProgramBuildInfo(void) {}
void clEnqueueReadBuffer(void) {}
void clEnqueueWriteBuffer(void) {}
void clWaitForEvents(void) {}
void clReleaseEvent(void) {}
#ifndef FAKE_WITH_DEVICES
void clCreateContext(void) {}
#endif
/* Needs no guard, unlike clCreateContext, because fake_opencl_devices.c does not define it. */
void clCreateContextFromType(void) {}
#ifndef FAKE_WITH_DEVICES
void clReleaseContext(void) {}
#endif
void clRetainCommandQueue(void) {}
void clEnqueueUnmapMemObject(void) {}
void clRetainMemObject(void) {}
void clReleaseMemObject(void) {}
#ifndef FAKE_WITH_DEVICES
void clGetDeviceInfo(void) {}
#endif
#ifndef FAKE_WITH_DEVICES
void clGetDeviceIDs(void) {}
#endif
void clRetainEvent(void) {}
void clGetKernelWorkGroupInfo(void) {}
void clGetEventInfo(void) {}
void clGetEventProfilingInfo(void) {}
void clGetImageInfo(void) {}
void clEnqueueCopyImage(void) {}
void clEnqueueCopyBufferToImage(void) {}
void clEnqueueCopyImageToBuffer(void) {}
void clCreateFromEGLImageKHR(void) {}
void clEnqueueAcquireEGLObjectsKHR(void) {}
void clEnqueueReleaseEGLObjectsKHR(void) {}
void clEnqueueReadImage(void) {}
#ifndef FAKE_WITH_DEVICES
/* With devices, the replacement returns CL_SUCCESS; this void version would give a caller no
   defined status. */
void clRetainDevice(void) {}
#endif
#ifndef FAKE_WITH_DEVICES
void clReleaseDevice(void) {}
#endif
void clCreateImage(void) {}
#ifdef FAKE_WITH_OPTIONAL
/* One macro covers the three names, so a build has all of them or none. */
void clEnqueueAcquireGLObjects(void) {}
void clEnqueueReleaseGLObjects(void) {}
void clCreateFromGLTexture(void) {}
#endif
