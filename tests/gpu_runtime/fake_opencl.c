/* A stand-in OpenCL library for the loader's tests: every entry point is an
 * empty function. FAKE_WITHOUT_PLATFORM_IDS leaves out clGetPlatformIDs (a
 * required name); FAKE_WITH_OPTIONAL adds the three optional names. Nothing
 * calls these functions. */

#ifndef FAKE_WITHOUT_PLATFORM_IDS
void clGetPlatformIDs(void) {}
#endif
void clGetPlatformInfo(void) {}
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
void clRetainContext(void) {}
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
void clCreateContext(void) {}
void clCreateContextFromType(void) {}
void clReleaseContext(void) {}
void clRetainCommandQueue(void) {}
void clEnqueueUnmapMemObject(void) {}
void clRetainMemObject(void) {}
void clReleaseMemObject(void) {}
void clGetDeviceInfo(void) {}
void clGetDeviceIDs(void) {}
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
void clRetainDevice(void) {}
void clReleaseDevice(void) {}
void clCreateImage(void) {}
#ifdef FAKE_WITH_OPTIONAL
void clEnqueueAcquireGLObjects(void) {}
void clEnqueueReleaseGLObjects(void) {}
void clCreateFromGLTexture(void) {}
#endif
